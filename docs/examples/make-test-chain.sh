#!/usr/bin/env bash
# A throwaway test chain for trying the Kestrel Helper out without the
# publisher's key (signing.md, "Trying the helper out"):
#
#   bash make-test-chain.sh new DIR          make a fresh chain in DIR
#   bash make-test-chain.sh sign DIR FILE... sign each FILE with it
#
# `new` makes three certificates with the names the helper accepts, leaf
# first: "Norvale Systems Rorezididizu" (code signing), issued by "VeriSign
# Class 3 Code Signing 2010 CA", issued by the self-signed "VeriSign Class 3
# Public Primary Certification Authority - G5". They only carry those
# names: the keys are new, so nothing but a machine told to trust this very
# root (signing.md) accepts them. DIR holds afterwards:
#
#   root.pem, root.crt   the root (PEM; .crt for update-ca-certificates)
#   root.cer             the root in DER, for certutil on Windows
#   publisher/key.pem    the signing key: keep it private, delete DIR after use
#   publisher/cert.pem   the leaf certificate
#   publisher/chain.pem  the intermediate and the root, carried in signatures
#   publisher/bundle.pem the leaf followed by chain.pem
#
# The keys of the root and the intermediate are deleted as soon as the leaf
# is issued, so a root you trust for a while cannot vouch for anything else.
#
# `sign` gives a file that starts with "MZ" (a Windows program) an embedded
# Authenticode signature (osslsigncode, SHA-256), and any other file a
# detached DER CMS signature over its exact bytes in FILE.sig (openssl cms).
# Sign after the last change to the file (strip, copy with other bytes):
# the signature covers the bytes as they are.
#
# Needs openssl; `sign` of a Windows program needs osslsigncode too.
set -euo pipefail

readonly kPublisherName="Norvale Systems Rorezididizu"
readonly kIntermediateName="VeriSign Class 3 Code Signing 2010 CA"
readonly kRootName="VeriSign Class 3 Public Primary Certification Authority - G5"

usage() {
  echo "usage: $0 new DIR" >&2
  echo "       $0 sign DIR FILE..." >&2
  exit 2
}

# new_chain DIR
new_chain() {
  local dir=$1
  umask 077
  mkdir -p "$dir/publisher"
  # The CA keys live only in here (a global, for the trap).
  work=$(mktemp -d "$dir/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT

  cat >"$work/ext.cnf" <<'EOF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[codesign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

  local serial
  for key in root intermediate; do
    openssl genrsa -out "$work/$key.key" 2048 2>/dev/null
  done
  openssl genrsa -out "$dir/publisher/key.pem" 2048 2>/dev/null

  openssl req -new -x509 -key "$work/root.key" -subj "/CN=$kRootName" -days 3650 -sha256 \
    -set_serial "0x$(openssl rand -hex 12)" -config "$work/ext.cnf" -extensions root \
    -out "$work/root.pem"
  # issue KEY NAME ISSUER EXTENSIONS OUT
  issue() {
    openssl req -new -key "$1" -subj "/CN=$2" -config "$work/ext.cnf" -out "$work/request.csr"
    serial="0x$(openssl rand -hex 12)"
    openssl x509 -req -in "$work/request.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" \
      -set_serial "$serial" -days 3650 -sha256 -extfile "$work/ext.cnf" -extensions "$4" \
      -out "$5" 2>/dev/null
  }
  issue "$work/intermediate.key" "$kIntermediateName" root intermediate "$work/intermediate.pem"
  issue "$dir/publisher/key.pem" "$kPublisherName" intermediate codesign "$dir/publisher/cert.pem"

  # Certificates are public: readable by all, only the key stays private.
  umask 022
  cp "$work/root.pem" "$dir/root.pem"
  cp "$work/root.pem" "$dir/root.crt"
  openssl x509 -in "$work/root.pem" -outform DER -out "$dir/root.cer"
  cat "$work/intermediate.pem" "$work/root.pem" >"$dir/publisher/chain.pem"
  cat "$dir/publisher/cert.pem" "$dir/publisher/chain.pem" >"$dir/publisher/bundle.pem"
  chmod 0755 "$dir/publisher"
  chmod 0644 "$dir"/root.* "$dir"/publisher/*.pem
  chmod 0600 "$dir/publisher/key.pem"

  rm -rf "$work"
  trap - EXIT
  local thumbprint
  thumbprint=$(openssl x509 -in "$dir/root.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
  echo "made a test chain in $dir: root $dir/root.pem (SHA-1 thumbprint $thumbprint)"
}

# sign DIR FILE
sign_file() {
  local publisher=$1/publisher file=$2
  local need
  for need in key.pem cert.pem chain.pem bundle.pem; do
    if [[ ! -f $publisher/$need ]]; then
      echo "$0: $publisher/$need: missing; make the chain with: $0 new $1" >&2
      exit 1
    fi
  done
  if [[ ! -f $file ]]; then
    echo "$0: $file: no such file" >&2
    exit 1
  fi
  if [[ $(head -c 2 "$file") == MZ ]]; then
    command -v osslsigncode >/dev/null || {
      echo "$0: signing a Windows program needs osslsigncode" >&2
      exit 1
    }
    local signed=$file.signed
    rm -f "$signed"
    osslsigncode sign -certs "$publisher/bundle.pem" -key "$publisher/key.pem" -h sha256 \
      -in "$file" -out "$signed" >/dev/null
    chmod --reference="$file" "$signed"
    mv -f "$signed" "$file"
    echo "signed $file (embedded Authenticode)"
  else
    openssl cms -sign -binary -outform DER -md sha256 -in "$file" \
      -signer "$publisher/cert.pem" -inkey "$publisher/key.pem" \
      -certfile "$publisher/chain.pem" -out "$file.sig"
    chmod 0644 "$file.sig"
    echo "signed $file: $file.sig"
  fi
}

case ${1:-} in
  new)
    [[ $# -eq 2 ]] || usage
    new_chain "$2"
    ;;
  sign)
    [[ $# -ge 3 ]] || usage
    dir=$2
    shift 2
    for file in "$@"; do
      sign_file "$dir" "$file"
    done
    ;;
  *) usage ;;
esac
