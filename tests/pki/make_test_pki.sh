#!/usr/bin/env bash
# Makes a throwaway code-signing PKI for tests and demos:
#
#   bash tests/pki/make_test_pki.sh OUTDIR
#
# Everything, private keys included, is written under OUTDIR (created if
# missing, files in it overwritten); nothing of it belongs in the source tree.
# Needs the `openssl` command. Certificates are valid from now for ten years.
#
# Trust anchors (OUTDIR/trust/):
#   root.pem        "VeriSign Class 3 Public Primary Certification Authority - G5"
#                   (self-signed); anchors every signer below except crossed
#                   and impostor.
#   extra-root.pem  "Extra Cross Root" (self-signed); it cross-signs the root
#                   key above and anchors the crossed signer.
#
# Signers (OUTDIR/signers/NAME/): key.pem (leaf key), cert.pem (leaf),
# chain.pem (the issuers above the leaf, nearest first, up to and including
# the self-signed top) and bundle.pem (leaf followed by chain.pem).
#   norvale   "Norvale Systems Rorezididizu" <- "VeriSign Class 3 Code Signing
#             2010 CA" <- root: the expected publisher chain.
#   crossed   the norvale leaf and intermediate, then the root's key in a
#             certificate issued by "Extra Cross Root", then that root: the
#             expected chain plus one name above it.
#   other     "Other Publisher Ltd" under the same intermediate and root.
#   noname    a leaf with an empty subject (no display name) under the same
#             intermediate and root.
#   noeku     a leaf named like norvale, under the same intermediate, whose
#             extended key usage is e-mail protection, not code signing.
#   impostor  the three expected names on keys of its own, under a self-signed
#             root that is not in OUTDIR/trust.
#
# tests/pki/sign_file.sh signs a file with one of the signers.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
umask 077
mkdir -p "$out/trust" "$out/work"
work=$out/work

readonly kRootName="VeriSign Class 3 Public Primary Certification Authority - G5"
readonly kIntermediateName="VeriSign Class 3 Code Signing 2010 CA"
readonly kPublisherName="Norvale Systems Rorezididizu"

cat >"$work/ext.cnf" <<'EOF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[codesign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[mail]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

subject() {
  if [[ -z $1 ]]; then
    echo "/"
  else
    echo "/CN=$1"
  fi
}

serial() {
  echo "0x$(openssl rand -hex 12)"
}

new_key() {
  openssl genrsa -out "$1" 2048 2>/dev/null
}

# self_signed KEY NAME OUT
self_signed() {
  openssl req -new -x509 -key "$1" -subj "$(subject "$2")" -days 3650 -sha256 \
    -set_serial "$(serial)" -config "$work/ext.cnf" -extensions ca -out "$3"
}

# issue KEY NAME ISSUER_CERT ISSUER_KEY EXTENSIONS OUT
issue() {
  local csr=$work/request.csr
  openssl req -new -key "$1" -subj "$(subject "$2")" -config "$work/ext.cnf" -out "$csr"
  openssl x509 -req -in "$csr" -CA "$3" -CAkey "$4" -set_serial "$(serial)" -days 3650 \
    -sha256 -extfile "$work/ext.cnf" -extensions "$5" -out "$6" 2>/dev/null
}

# signer NAME LEAF_KEY LEAF_CERT CHAIN_CERT...
signer() {
  local dir=$out/signers/$1
  mkdir -p "$dir"
  cp "$2" "$dir/key.pem"
  cp "$3" "$dir/cert.pem"
  shift 3
  cat "$@" >"$dir/chain.pem"
  cat "$dir/cert.pem" "$dir/chain.pem" >"$dir/bundle.pem"
}

new_key "$work/root.key"
self_signed "$work/root.key" "$kRootName" "$out/trust/root.pem"

new_key "$work/intermediate.key"
issue "$work/intermediate.key" "$kIntermediateName" "$out/trust/root.pem" "$work/root.key" ca \
  "$work/intermediate.pem"

new_key "$work/extra-root.key"
self_signed "$work/extra-root.key" "Extra Cross Root" "$out/trust/extra-root.pem"
issue "$work/root.key" "$kRootName" "$out/trust/extra-root.pem" "$work/extra-root.key" ca \
  "$work/root-cross.pem"

for leaf in norvale:"$kPublisherName":codesign other:"Other Publisher Ltd":codesign \
  noname::codesign noeku:"$kPublisherName":mail; do
  IFS=: read -r name cn extensions <<<"$leaf"
  new_key "$work/$name.key"
  issue "$work/$name.key" "$cn" "$work/intermediate.pem" "$work/intermediate.key" "$extensions" \
    "$work/$name.pem"
  signer "$name" "$work/$name.key" "$work/$name.pem" "$work/intermediate.pem" \
    "$out/trust/root.pem"
done

signer crossed "$work/norvale.key" "$work/norvale.pem" "$work/intermediate.pem" \
  "$work/root-cross.pem" "$out/trust/extra-root.pem"

new_key "$work/impostor-root.key"
self_signed "$work/impostor-root.key" "$kRootName" "$work/impostor-root.pem"
new_key "$work/impostor-intermediate.key"
issue "$work/impostor-intermediate.key" "$kIntermediateName" "$work/impostor-root.pem" \
  "$work/impostor-root.key" ca "$work/impostor-intermediate.pem"
new_key "$work/impostor.key"
issue "$work/impostor.key" "$kPublisherName" "$work/impostor-intermediate.pem" \
  "$work/impostor-intermediate.key" codesign "$work/impostor.pem"
signer impostor "$work/impostor.key" "$work/impostor.pem" "$work/impostor-intermediate.pem" \
  "$work/impostor-root.pem"

# The CA keys are not needed once everything is issued.
rm -rf "$work"
