#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz", clang) and runs each for
# SECONDS (default 600) on its corpus. The seeds in fuzz/corpus/NAME are
# copied to build/fuzz/corpus/NAME, which the fuzzer then grows from run to
# run (merged down to the inputs that add coverage after each run); the tree
# itself is never written. A crash, leak or timeout leaves its
# input in build/fuzz/artifacts/NAME/ and the fuzzer's output in
# build/fuzz/logs/NAME.log. Prints one line per harness and exits non-zero
# when any harness failed.
#
#   bash scripts/fuzz.sh [SECONDS] [--jobs N] [--junit FILE] [NAME...]
#
# --jobs N runs N harnesses at a time (default 1); --junit FILE also writes
# a JUnit summary (one test per harness); NAME... picks harnesses by name
# (channel, xml, action_factory, command_line, cmd_line_parser,
# validation_info, process_id).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=1
junit=""
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --junit) junit="$2"; shift 2 ;;
    [0-9]*) seconds="$1"; shift ;;
    -*) echo "usage: $0 [SECONDS] [--jobs N] [--junit FILE] [NAME...]" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
if [ "${#names[@]}" -eq 0 ]; then
  names=(channel xml action_factory command_line cmd_line_parser validation_info process_id)
fi

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing; run scripts/setup.sh" >&2
  exit 1
fi
if ! cmake --preset fuzz >/dev/null || ! cmake --build --preset fuzz; then
  echo "fuzz: the build failed" >&2
  exit 1
fi

out=build/fuzz
mkdir -p "$out/logs"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs one harness; its verdict goes to logs/NAME.status.
run_one() {
  local name=$1
  local corpus="$out/corpus/$name" artifacts="$out/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null
  "$out/bin/${name}_fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$out/logs/$name.log" 2>&1
  echo $? >"$out/logs/$name.status"
  # Keeps only the inputs that add coverage, so that the next run does not
  # start by replaying every input this one found on the way.
  rm -rf "$corpus.merged" && mkdir "$corpus.merged" &&
    "$out/bin/${name}_fuzzer" -merge=1 -timeout=25 -artifact_prefix="$artifacts/" \
      "$corpus.merged" "$corpus" >"$out/logs/$name.merge.log" 2>&1 &&
    rm -rf "$corpus" && mv "$corpus.merged" "$corpus"
  rm -rf "$corpus.merged"
}

running=0
for name in "${names[@]}"; do
  if [ ! -x "$out/bin/${name}_fuzzer" ]; then
    echo "fuzz: no harness named $name" >&2
    exit 2
  fi
  rm -f "$out/logs/$name.status"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failures=0
cases=""
for name in "${names[@]}"; do
  log="$out/logs/$name.log"
  status=$(cat "$out/logs/$name.status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  stats=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stats")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$stats")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$stats")
  if [ "$status" -eq 0 ]; then
    verdict="ok"
    cases+="  <testcase name=\"$name\"/>"$'\n'
  else
    failures=$((failures + 1))
    what=$(grep -m1 -oE 'property failed: .*|ERROR: [A-Za-z]+: [a-z-]+( [a-z-]+)?|runtime error: .*' "$log")
    verdict="FAILED (${what:-exit status $status}; see $log and $out/artifacts/$name/)"
    cases+="  <testcase name=\"$name\"><failure message=\"see $log\"/></testcase>"$'\n'
  fi
  printf '%-16s %s: %s runs, %s/s, cov %s, ft %s, corpus %s\n' "$name" "$verdict" \
    "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
done

if [ -n "$junit" ]; then
  {
    echo "<testsuite name=\"fuzz\" tests=\"${#names[@]}\" failures=\"$failures\">"
    printf '%s' "$cases"
    echo "</testsuite>"
  } >"$junit"
fi
[ "$failures" -eq 0 ]
