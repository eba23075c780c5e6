#!/usr/bin/env bash
# Signs a file with a signer of a PKI made by make_test_pki.sh:
#
#   bash tests/pki/sign_file.sh [--detached | --embedded] PKIDIR SIGNER FILE
#
# SIGNER is a folder name under PKIDIR/signers (norvale, crossed, other,
# noname, noeku, impostor).
#
# --embedded  Authenticode signature inside FILE, a Windows PE image, made
#             with osslsigncode (SHA-256, no time stamp). The leaf, its
#             issuers and the self-signed top are all embedded, because the
#             verifier builds the chain from the certificates it carries.
#             FILE is replaced only once signing has succeeded.
# --detached  DER CMS signature over FILE's exact bytes written to FILE.sig,
#             made with `openssl cms -sign -binary`; the issuers are carried
#             in it so that the chain can be built from a trust store holding
#             only the root.
# Without an option, a file that starts with "MZ" gets an embedded signature
# and any other file a detached one.
set -euo pipefail

mode=auto
case ${1:-} in
  --detached | --embedded)
    mode=${1#--}
    shift
    ;;
esac
if [[ $# -ne 3 ]]; then
  echo "usage: $0 [--detached | --embedded] PKIDIR SIGNER FILE" >&2
  exit 2
fi
pki=$1
dir=$1/signers/$2
file=$3

for need in key.pem cert.pem chain.pem bundle.pem; do
  if [[ ! -f $dir/$need ]]; then
    echo "$0: no signer '$2' in $pki ($dir/$need missing)" >&2
    exit 1
  fi
done
if [[ ! -f $file ]]; then
  echo "$0: $file: no such file" >&2
  exit 1
fi
if [[ $mode == auto ]]; then
  if [[ $(head -c 2 "$file") == MZ ]]; then
    mode=embedded
  else
    mode=detached
  fi
fi

if [[ $mode == embedded ]]; then
  tmp=$(mktemp "$file.signing.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  # osslsigncode will not write over an existing output file.
  rm -f "$tmp"
  osslsigncode sign -certs "$dir/bundle.pem" -key "$dir/key.pem" -h sha256 \
    -in "$file" -out "$tmp" >/dev/null
  chmod --reference="$file" "$tmp"
  mv -f "$tmp" "$file"
else
  openssl cms -sign -binary -outform DER -md sha256 -in "$file" -signer "$dir/cert.pem" \
    -inkey "$dir/key.pem" -certfile "$dir/chain.pem" -out "$file.sig"
fi
