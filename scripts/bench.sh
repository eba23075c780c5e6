#!/usr/bin/env bash
# The request benchmark, one command:
#
#   bash scripts/bench.sh [--windows] [--quick] [--only=ROW]
#
# Builds the helper, a small program and the benchmark with optimisation
# (build/bench-linux or build/bench-windows), makes a throwaway signing
# chain, signs the benchmark (the helper checks its client) and the small
# program, and runs bench/request_bench.cpp, which prints a table of medians
# of the helper against the same work done in one process, interleaved in
# one run. On Linux it also times the MD5 validator against
# `openssl dgst -md5` on a 256 MiB file.
#
#   --windows  the Windows build and its client, under Wine
#   --quick    few rounds: only shows that the benchmark works
#   --only=ROW one row of the table (see bench/request_bench.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

windows=0
passed=()  # options for the benchmark itself
for arg in "$@"; do
  case $arg in
    --windows) windows=1 ;;
    --quick) passed+=(--quick) ;;
    --only=*) passed+=("$arg") ;;
    *)
      echo "usage: $0 [--windows] [--quick] [--only=ROW]" >&2
      exit 2
      ;;
  esac
done

if [ "$windows" = 1 ]; then
  build=build/bench-windows
  options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
  ext=.exe
  helper=KestrelHelper.exe
else
  build=build/bench-linux
  options=()
  ext=
  helper=kestrel-helper
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_TESTS=OFF \
  "${options[@]}" >/dev/null
cmake --build "$build" -j2 --target kestrel_helper kestrel_probe request_bench md5_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash tests/pki/make_test_pki.sh "$work/pki" >/dev/null
bin=$work/bin
mkdir -p "$bin" "$work/tmp" "$work/no-certs"
cp "$build/bin/$helper" "$build/bin/request_bench$ext" "$build/bin/kestrel-probe$ext" "$bin/"
for file in request_bench$ext kestrel-probe$ext; do
  bash tests/pki/sign_file.sh "$work/pki" norvale "$bin/$file"
done

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ "$windows" = 1 ]; then
  echo "target: Windows (i686) under $(wine --version)"
  to_windows() { sh cmake/wine-run.sh winepath -w "$1" | tr -d '\r'; }
  sh cmake/wine-run.sh "$bin/request_bench.exe" "$(to_windows "$bin/$helper")" \
    "$(to_windows "$bin/kestrel-probe.exe")" "${passed[@]}"
else
  echo "target: Linux $(uname -r)"
  head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/md5.bin"
  # The helper inherits the environment: it trusts the system's roots and
  # the throwaway one, and logs into the work folder.
  cat /etc/ssl/certs/ca-certificates.crt "$work/pki/trust/root.pem" >"$work/roots.pem" 2>/dev/null ||
    cp "$work/pki/trust/root.pem" "$work/roots.pem"
  echo "trust store: $(grep -c 'BEGIN CERTIFICATE' "$work/roots.pem") roots"
  TMPDIR=$work/tmp SSL_CERT_FILE=$work/roots.pem SSL_CERT_DIR=$work/no-certs \
    "$bin/request_bench" "$bin/$helper" "$bin/kestrel-probe" "${passed[@]}" \
    --md5-file="$work/md5.bin" --md5-bench="$root/$build/bin/md5_bench"
fi
