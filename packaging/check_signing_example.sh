#!/usr/bin/env bash
# Follows "Trying the helper out" of docs/signing.md with the example script
# the packages ship, so that neither can drift from what the helper accepts:
#
#   bash check_signing_example.sh SCRIPT HELPER CLIENT SCRATCH
#
# SCRIPT is docs/examples/make-test-chain.sh, HELPER and CLIENT the built
# kestrel-helper and kestrel-client; the program is the guide's "hello"
# script, which exits with code 3. SCRATCH is emptied first and removed
# when every check passes. The helper checks the signatures with its own trust code,
# against the test root given through SSL_CERT_FILE, as the guide says.
set -euo pipefail

if [[ $# -ne 4 ]]; then
  echo "usage: $0 SCRIPT HELPER CLIENT SCRATCH" >&2
  exit 2
fi
script=$1 helper=$2 client=$3 scratch=$4

rm -rf "$scratch"
mkdir -p "$scratch"
# Private: a helper run as root keeps a TMPDIR no other user may write.
chmod 0700 "$scratch"
mkdir -m 0700 "$scratch/tmp" "$scratch/no-certs"
: >"$scratch/no-roots.pem"

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# The guide's steps: a fresh chain, then copies of the client (with the
# helper beside it, where it looks) and of a program, both signed.
bash "$script" new "$scratch/chain"
bin=$scratch/bin
mkdir "$bin"
cp "$helper" "$client" "$bin/"
client=$bin/$(basename "$client")
program=$bin/hello
printf '#!/bin/sh\necho "hello from $0"\nexit 3\n' >"$program"
chmod 755 "$program"
unsigned=$bin/unsigned-hello
cp "$program" "$unsigned"
bash "$script" sign "$scratch/chain" "$client" "$program"
for file in "$client" "$program"; do
  [[ -s $file.sig ]] || fail "sign made no $file.sig"
done

# run_client ROOTS ARG...: the client with ROOTS as the only trust anchors;
# sets `status` and `output`.
run_client() {
  local roots=$1
  shift
  status=0
  output=$(TMPDIR=$scratch/tmp SSL_CERT_FILE=$roots SSL_CERT_DIR=$scratch/no-certs \
    "$client" --exit-with-program "$@" 2>&1) || status=$?
}

# Expected exit statuses (kestrel-client --help): hello's own 3 once
# the helper trusts both files; 10 when it refuses the program; 9 when it
# refuses the client.
cases=(
  "signed program, test root trusted|$scratch/chain/root.pem|$program|3"
  "unsigned program, test root trusted|$scratch/chain/root.pem|$unsigned|10"
  "signed program, test root not trusted|$scratch/no-roots.pem|$program|9"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name roots target want <<<"$entry"
  run_client "$roots" run --wait "$target"
  if [[ $status -ne $want ]]; then
    fail "$name: exit status $status, expected $want; output:"$'\n'"$output"
  fi
done

# A signature covers the exact bytes: one byte more, and the program is
# refused.
printf '\0' >>"$program"
run_client "$scratch/chain/root.pem" run --wait "$program"
if [[ $status -ne 10 ]]; then
  fail "changed after signing: exit status $status, expected 10; output:"$'\n'"$output"
fi

# Only the leaf key is kept, and privately.
keys=$(find "$scratch/chain" -name '*.key' -o -name 'work.*')
[[ -z $keys ]] || fail "the CA keys were kept: $keys"
mode=$(stat -c %a "$scratch/chain/publisher/key.pem")
[[ $mode == 600 ]] || fail "publisher/key.pem has mode $mode, not 600"

if [[ $failed -ne 0 ]]; then
  echo "kept for a look: $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
echo "the signing example works end to end"
