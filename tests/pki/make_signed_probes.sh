#!/usr/bin/env bash
# Makes the files the signature tests verify, with a PKI that
# make_test_pki.sh made:
#
#   bash tests/pki/make_signed_probes.sh PKIDIR OUTDIR PROBE
#
# Copies PROBE (the built kestrel-probe, with or without ".exe") into OUTDIR
# as
#   probe-SIGNER[.exe]  signed by SIGNER, for every signer of the PKI
#   probe-unsigned      not signed
#   probe-tampered      signed by norvale, then one byte in its middle changed
# A Windows PE gets an embedded Authenticode signature, anything else a
# detached FILE.sig (see sign_file.sh). A build step (tests/pki/CMakeLists.txt).
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 PKIDIR OUTDIR PROBE" >&2
  exit 2
fi
pki=$1
out=$2
probe=$3
here=$(cd "$(dirname "$0")" && pwd)

ext=
if [[ $probe == *.exe ]]; then
  ext=.exe
fi

mkdir -p "$out"

copy() {
  local target=$out/probe-$1$ext
  rm -f "$target" "$target.sig"
  cp "$probe" "$target"
  echo "$target"
}

for signer in norvale crossed other noname noeku impostor; do
  bash "$here/sign_file.sh" "$pki" "$signer" "$(copy "$signer")"
done
copy unsigned >/dev/null

tampered=$(copy tampered)
bash "$here/sign_file.sh" "$pki" norvale "$tampered"
# The middle of the original image: program bytes that every signature
# covers, far from the headers and from an embedded signature at the end.
offset=$(($(stat -c %s "$probe") / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$tampered" | tr -d ' ')
printf '%b' "\\0$(printf '%03o' $((byte ^ 0xFF)))" |
  dd of="$tampered" bs=1 seek="$offset" conv=notrunc status=none
