#!/usr/bin/env bash
# Sets up the machine, builds both targets and runs every test: Linux
# natively, Linux once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# and Windows under Wine. Exits non-zero when any test fails.
set -uo pipefail
# Wine keeps its prefix under $HOME; a bare CI environment may not set it.
if [ -z "${HOME:-}" ]; then HOME=$(getent passwd "$(id -u)" | cut -d: -f6); export HOME; fi
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
failed=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

build() {  # build DIR [cmake options...] [--target NAME]
  local dir=$1 target=()
  shift
  local options=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then target=(--target "$2"); shift 2; else options+=("$1"); shift; fi
  done
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null && cmake --build "$dir" -j2 "${target[@]}"
}

run() {  # run NAME DIR [ctest options...]
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@" | tee -a "$summary"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed=1
}

if build build/linux; then run "Linux" build/linux -j2; else failed=1; fi
if build build/windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake"; then
  run "Windows (Wine)" build/windows -j2
else
  failed=1
fi
if build build/asan -DKESTREL_SANITIZE=ON; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run "Linux ASan+UBSan" build/asan -j2
else
  failed=1
fi
# The channel's two threads share flags and handles: check them under
# ThreadSanitizer.
if build build/tsan -DKESTREL_TSAN=ON --target channel_test; then
  TSAN_OPTIONS=halt_on_error=1 run "Linux TSan (channel)" build/tsan -R '^channel_test$'
else
  failed=1
fi

# One closing line over all runs: each ctest executable counts as one test.
read -r passed failures < <(awk '/tests passed, .* tests failed out of/ {
  total += $NF; bad += $4 } END { print total - bad, bad + 0 }' "$summary")
echo "${passed:-0} passed, ${failures:-0} failed"
if [ "$failed" -ne 0 ]; then
  echo "FAILED: see the output above"
  exit 1
fi
