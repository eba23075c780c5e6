#!/usr/bin/env bash
# Sets up the machine, builds every configuration of CMakePresets.json and
# runs its tests: Linux natively, Windows under Wine, Linux under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the channel's tests
# under ThreadSanitizer. Exits non-zero when any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
failed=0

for preset in linux windows asan tsan; do
  echo "=== $preset"
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; then
    ctest --preset "$preset" --output-junit "$reports/$preset.xml" || failed=1
  else
    echo "=== $preset: the build failed"
    failed=1
  fi
done

# A short run of each fuzz harness (clang, libFuzzer): a crash, leak or
# timeout fails the run. Each harness counts as one test below.
echo "=== fuzz"
bash scripts/fuzz.sh 20 --jobs 2 --junit "$reports/fuzz.xml" || failed=1

# One closing line over all runs: each ctest executable counts as one test.
read -r total failures < <(for report in "$reports"/*.xml; do
  [ -f "$report" ] && tr '\n' ' ' <"$report" | grep -o '<testsuite [^>]*>'
done | sed -n 's/.*tests="\([0-9]*\)".*failures="\([0-9]*\)".*/\1 \2/p' |
  awk '{ total += $1; bad += $2 } END { print total + 0, bad + 0 }')
echo "$((total - failures)) passed, $failures failed"
if [ "$failed" -ne 0 ]; then
  echo "FAILED: see the output above"
  exit 1
fi
