#!/usr/bin/env bash
# Hunts flaky tests: runs the chosen test executables N times on both
# targets and prints the output of every failing run.
#
#   bash scripts/repeat-tests.sh N [REGEX] [--load]
#
# REGEX picks test executables as `ctest -R` does (all when omitted). With
# --load, the other target is rebuilt from scratch in a loop beside the runs
# (in build/load-PRESET), so timing-dependent faults have a chance to show.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 N [REGEX] [--load]" >&2; exit 2; }
[ $# -ge 1 ] && [[ "$1" =~ ^[1-9][0-9]*$ ]] || usage
runs=$1
shift
regex=""
load=0
for arg in "$@"; do
  case "$arg" in
    --load) load=1 ;;
    -*) usage ;;
    *) regex=$arg ;;
  esac
done

bash scripts/setup.sh >/dev/null || exit 1
for preset in linux windows; do
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" >/dev/null || {
    echo "the $preset build failed" >&2
    exit 1
  }
done

load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill -- "-$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
    load_pid=""
  fi
}
trap stop_load EXIT

start_load() {  # start_load PRESET: rebuild that configuration in a loop
  local dir="build/load-$1" toolchain=()
  [ "$1" = windows ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake")
  cmake -S . -B "$dir" -G Ninja "${toolchain[@]}" >/dev/null || return
  set -m
  (while :; do cmake --build "$dir" --clean-first -j2 >/dev/null 2>&1; done) &
  load_pid=$!
  set +m
}

log=$(mktemp)
trap 'stop_load; rm -f "$log"' EXIT
summary=()
total_failed=0
for preset in linux windows; do
  other=linux
  [ "$preset" = linux ] && other=windows
  [ "$load" = 1 ] && start_load "$other"
  failed=0
  for ((i = 1; i <= runs; i++)); do
    filter=()
    [ -n "$regex" ] && filter=(-R "$regex")
    if ctest --preset "$preset" "${filter[@]}" --output-on-failure >"$log" 2>&1; then
      echo "$preset run $i of $runs: passed"
    else
      failed=$((failed + 1))
      echo "$preset run $i of $runs: FAILED"
      cat "$log"
    fi
  done
  stop_load
  summary+=("$preset: $failed of $runs runs failed")
  total_failed=$((total_failed + failed))
done
printf '%s\n' "${summary[@]}"
[ "$total_failed" -eq 0 ]
