#!/usr/bin/env bash
# Follows "Trying the helper out" of docs/signing.md with the example script
# the packages ship, so that neither can drift from what the helper accepts:
#
#   bash check_signing_example.sh SCRIPT HELPER CLIENT SCRATCH [PROGRAM EMULATOR...]
#
# SCRIPT is docs/examples/make-test-chain.sh, HELPER and CLIENT the built
# helper and client. On Linux the program is the guide's "hello" script,
# which exits with code 3. For the Windows programs, PROGRAM is one that
# exits with code 3 (kestrel-demo-greeter.exe) and EMULATOR the command
# that runs a Windows program (Wine): the script then signs with embedded
# Authenticode signatures. SCRATCH is emptied first and removed when every
# check passes. The helper checks the signatures with its own trust code;
# on Linux against the test root given through SSL_CERT_FILE, as the guide
# says.
set -euo pipefail

if [[ $# -ne 4 && $# -lt 6 ]]; then
  echo "usage: $0 SCRIPT HELPER CLIENT SCRATCH [PROGRAM EMULATOR...]" >&2
  exit 2
fi
# Absolute: the client runs in the folder of the programs.
script=$(realpath "$1") helper=$(realpath "$2") client=$(realpath "$3") scratch=$(realpath -m "$4")
client_source=$client
program_source=
emulator=()
if [[ $# -gt 4 ]]; then
  program_source=$(realpath "$5")
  shift 5
  emulator=("$@")
fi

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
if [[ -n $program_source ]]; then
  name=$(basename "$program_source")
  cp "$program_source" "$bin/$name"
else
  name=hello
  # The guide's script, word for word: $0 is expanded when it runs.
  # shellcheck disable=SC2016
  printf '#!/bin/sh\necho "hello from $0"\nexit 3\n' >"$bin/$name"
  chmod 755 "$bin/$name"
fi
cp "$bin/$name" "$bin/unsigned-$name"
bash "$script" sign "$scratch/chain" "$client" "$bin/$name"
for pair in "$client|$client_source" "$bin/$name|$bin/unsigned-$name"; do
  IFS='|' read -r file before <<<"$pair"
  if [[ -n $program_source ]]; then
    # Embedded: the file changed, and no .sig beside it.
    [[ ! -e $file.sig ]] || fail "sign made $file.sig for a Windows program"
    if cmp -s "$file" "$before"; then fail "sign left $file as it was"; fi
  else
    [[ -s $file.sig ]] || fail "sign made no $file.sig"
  fi
done

# run_client ROOTS ARG...: the client with ROOTS as the only trust anchors;
# sets `status` and `output`.
run_client() {
  local roots=$1
  shift
  status=0
  # The programs are named relative to bin, which the client makes
  # absolute, so the same words serve both targets.
  output=$(cd "$bin" && TMPDIR=$scratch/tmp SSL_CERT_FILE=$roots SSL_CERT_DIR=$scratch/no-certs \
    "${emulator[@]}" "$client" --exit-with-program "$@" 2>&1) || status=$?
}

# Expected exit statuses (kestrel-client --help): the program's own 3 once
# the helper trusts both files; 10 when it refuses the program; 9 when it
# refuses the client. The last column: whether the case holds for the
# Windows programs under Wine too, whose verifier does not ask for a trusted
# root (the trust store there is the machine's, see the guide), and for
# which appending to a signed file is no tampering it looks for.
root=$scratch/chain/root.pem
cases=(
  "signed program, test root trusted|$root|$name|3|yes"
  "unsigned program, test root trusted|$root|unsigned-$name|10|yes"
  "signed program, test root not trusted|$scratch/no-roots.pem|$name|9|no"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case_name roots target want on_windows <<<"$entry"
  [[ -z $program_source || $on_windows == yes ]] || continue
  run_client "$roots" run --wait "$target"
  if [[ $status -ne $want ]]; then
    fail "$case_name: exit status $status, expected $want; output:"$'\n'"$output"
  fi
done

# A signature covers the exact bytes: one byte more, and the program is
# refused.
if [[ -z $program_source ]]; then
  printf '\0' >>"$bin/$name"
  run_client "$root" run --wait "$name"
  if [[ $status -ne 10 ]]; then
    fail "changed after signing: exit status $status, expected 10; output:"$'\n'"$output"
  fi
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
