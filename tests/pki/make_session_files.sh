#!/usr/bin/env bash
# Makes the files the end-to-end session tests need, from a PKI made by
# make_test_pki.sh:
#
#   bash tests/pki/make_session_files.sh PKIDIR OUTDIR SESSION_TEST
#
# OUTDIR/<name of SESSION_TEST>  a copy of the test executable signed by the
#                                norvale signer: the helper checks its parent
# A build step (tests/pki/CMakeLists.txt).
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 PKIDIR OUTDIR SESSION_TEST" >&2
  exit 2
fi
pki=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

name=$(basename "$3")
rm -f "$out/$name" "$out/$name.sig"
cp "$3" "$out/$name"
bash "$here/sign_file.sh" "$pki" norvale "$out/$name"

