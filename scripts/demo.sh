#!/usr/bin/env bash
# The demo, one command on a fresh Debian machine:
#
#   bash scripts/demo.sh [--windows] [--keep]
#
# It installs what it needs (scripts/setup.sh), builds the helper, the client
# and a small greeter program, makes a throwaway signing chain, signs the
# client and the greeter with it, and runs
#
#   kestrel-client --verbose run kestrel-demo-greeter Hello Kestrel --wait
#
# The client creates the two pipes, starts the helper, authenticates, has the
# helper start the greeter and wait for it (the greeter ends with code 3),
# prints every step, document and answer, and ends the session. A second run
# asks for an unsigned copy of the greeter, which the helper refuses. Then
# the helper's log lines of both runs are shown. The demo exits 0 when both
# runs ended as described.
#
#   --windows  the same with the Windows build under Wine
#   --keep     keep the temporary folder (keys, signed copies, log)
#
# The demo itself needs no root (setup.sh does, to install packages); the
# helper then answers eStatus "false" (on Linux). On Linux the helper trusts
# the throwaway root through SSL_CERT_FILE, which it inherits from the client. Everything, private keys included, is made in one
# temporary folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

windows=0
keep=0
for arg in "$@"; do
  case $arg in
    --windows) windows=1 ;;
    --keep) keep=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "usage: $0 [--windows] [--keep]" >&2
      exit 2
      ;;
  esac
done

step() { printf '\n=== %s\n' "$*"; }

step "Setting up the machine (scripts/setup.sh)"
bash scripts/setup.sh
# Wine with the same environment as the tests (a HOME even when none is set).
wine_run() { sh "$root/cmake/wine-run.sh" "$@"; }

if [ "$windows" = 1 ]; then
  build=build/demo-windows
  options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
  ext=.exe
  helper=KestrelHelper.exe
else
  build=build/demo-linux
  options=()
  ext=
  helper=kestrel-helper
fi
client=kestrel-client$ext
greeter=kestrel-demo-greeter$ext

step "Building the helper, the client and the greeter ($build)"
cmake -S . -B "$build" -G Ninja -DKESTREL_BUILD_TESTS=OFF "${options[@]}" >/dev/null
cmake --build "$build" -j2 --target kestrel_helper kestrel_client_cli kestrel_demo_greeter

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-demo.XXXXXX")
cleanup() {
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

step "Making a throwaway signing chain ($work/pki)"
bash tests/pki/make_test_pki.sh "$work/pki"
echo "root, intermediate and the publisher \"Norvale Systems Rorezididizu\", keys included"

step "Signing the client and the greeter as that publisher"
bin=$work/bin
mkdir -p "$bin"
cp "$build/bin/$helper" "$build/bin/$client" "$build/bin/$greeter" "$bin/"
for file in "$client" "$greeter"; do
  bash tests/pki/sign_file.sh "$work/pki" norvale "$bin/$file"
done
ls -1 "$bin"

# Where the helper logs, and how much of that file is older than this run.
if [ "$windows" = 1 ]; then
  # The helper runs elevated (under Wine it always counts as such), so it
  # logs in %ProgramData%\Kestrel, out of reach of the user's programs.
  wine_data=$(wine_run cmd /c echo %ProgramData% | tr -d '\r')
  log=$(wine_run winepath -u "$wine_data" | tr -d '\r')/Kestrel/NorvaleDownload/Marl_Native.log
else
  # A root helper keeps its own $TMPDIR only when no other user may write
  # it, as this one; with the shared /tmp it logs in /var/log/kestrel.
  mkdir -p "$work/tmp" "$work/no-certs"
  log=$work/tmp/NorvaleDownload/Marl_Native.log
fi
offset=0
if [ -f "$log" ]; then offset=$(stat -c %s "$log"); fi

# run_client OPTION... run PROGRAM [ARG...]: the client; sets `status` to its
# exit status.
run_client() {
  status=0
  echo "\$ $client $*"
  if [ "$windows" = 1 ]; then
    wine_run "$bin/$client" "$@" || status=$?
  else
    TMPDIR=$work/tmp SSL_CERT_FILE=$work/pki/trust/root.pem SSL_CERT_DIR=$work/no-certs \
      "$bin/$client" "$@" || status=$?
  fi
  echo "(exit status $status)"
}

# The path of a program as the client sees it.
program_path() {
  if [ "$windows" = 1 ]; then wine_run winepath -w "$1" | tr -d '\r'; else echo "$1"; fi
}

step "Running the client: the helper starts the signed greeter and waits for it"
run_client --verbose run "$(program_path "$bin/$greeter")" Hello Kestrel --wait
demo_status=$status

step "And what a refusal looks like: the same greeter, unsigned"
unsigned=$bin/unsigned-$greeter
cp "$build/bin/$greeter" "$unsigned"
run_client run "$(program_path "$unsigned")" --wait
refusal_status=$status

step "The helper's log lines of these two runs ($log)"
if [ -f "$log" ]; then
  # A log that was rotated during the run starts afresh.
  if [ "$(stat -c %s "$log")" -lt "$offset" ]; then offset=0; fi
  # UTF-16 LE with a byte-order mark and CR LF line ends.
  tail -c +$((offset + 1)) "$log" | iconv -f UTF-16LE -t UTF-8 | tr -d '\r' | sed '1s/^\xEF\xBB\xBF//'
else
  echo "(no log file)"
fi

step "Result"
echo "signed greeter:   exit status $demo_status (0: started, answered Success with retCode=3)"
echo "unsigned greeter: exit status $refusal_status (10: answered Fail, the helper does not trust it)"
if [ "$demo_status" -ne 0 ]; then exit "$demo_status"; fi
if [ "$refusal_status" -ne 10 ]; then exit 1; fi
