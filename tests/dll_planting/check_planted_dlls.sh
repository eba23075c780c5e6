#!/usr/bin/env bash
# Plants DLLs beside copies of the helper and the client and runs whole
# sessions through them under Wine:
#
#   bash check_planted_dlls.sh RUNNER PKIDIR PROBESDIR OUTDIR HELPER CLIENT MARKER_DLL
#
# RUNNER runs a Windows program (cmake/wine-run.sh). OUTDIR is made afresh
# and holds a copy of HELPER, a copy of CLIENT signed by the norvale signer
# of PKIDIR, an unsigned copy of CLIENT, and MARKER_DLL copied under the
# names of system DLLs that are no known DLLs. The marker DLL leaves a
# NAME.loaded file beside itself when a process loads it (see
# marker_dll_win.cpp). Wine is told to prefer a DLL it finds to its own for
# those names, as Windows does for any DLL that is not a known DLL. The
# sessions run with OUTDIR as the current folder and must give the answers
# they give without planted DLLs; afterwards no marker may exist (but see
# version.dll below). Exits non-zero, saying why, otherwise.
set -uo pipefail

if [[ $# -ne 7 ]]; then
  echo "usage: $0 RUNNER PKIDIR PROBESDIR OUTDIR HELPER CLIENT MARKER_DLL" >&2
  exit 2
fi
runner=$1
pki=$2
probes=$3
out=$4
helper=$5
client=$6
marker=$7
here=$(cd "$(dirname "$0")" && pwd)

planted=(wintrust crypt32 version msasn1 cryptbase)

# Making the folder must work in full before anything is judged.
set -e
rm -rf "$out"
mkdir -p "$out"
cp "$helper" "$out/KestrelHelper.exe"
cp "$client" "$out/kestrel-client.exe"
cp "$client" "$out/unsigned-client.exe"
bash "$here/../pki/sign_file.sh" "$pki" norvale "$out/kestrel-client.exe"
for name in "${planted[@]}"; do
  cp "$marker" "$out/$name.dll"
done
set +e

# The name Wine gives a file of this machine.
windows_path() {
  local path
  path=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  echo "Z:${path//\//\\}"
}

# Keep the wrapper's own overrides (no Mono or Gecko prompts).
overrides="mscoree,mshtml=;$(
  IFS=,
  echo "${planted[*]}"
)=n,b"

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# One session: the client to run, its expected exit status, patterns
# (extended regular expressions) of whole lines its output must hold, then
# '--' and the client's arguments.
session() {
  local client=$1 expected=$2
  shift 2
  local want=()
  while [[ $1 != -- ]]; do
    want+=("$1")
    shift
  done
  shift
  echo "== $client $*"
  local code text line
  (cd "$out" && WINEDLLOVERRIDES=$overrides sh "$runner" "./$client" \
    --connect-timeout=60000 "$@") >"$out/session.txt" 2>&1
  code=$?
  text=$(tr -d '\r' <"$out/session.txt")
  echo "$text" | sed 's/^/  /'
  [[ $code == "$expected" ]] || fail "$client: exit status $code, expected $expected"
  for line in "${want[@]}"; do
    grep -qxE -- "$line" <<<"$text" || fail "$client: no line matching '$line'"
  done
}

trusted='AUTH_RESP: eStatus=(true|false) signStatus=true'
signed=$(windows_path "$probes/probe-norvale.exe")
session kestrel-client.exe 0 "$trusted" 'action 1: result=Success retCode=3' \
  -- run --wait "$signed" --exit=3
session kestrel-client.exe 10 "$trusted" 'action 1: result=Fail' \
  -- run --wait "$(windows_path "$probes/probe-unsigned.exe")"
session kestrel-client.exe 10 "$trusted" 'action 1: result=Fail' \
  -- run --wait "$(windows_path "$probes/probe-other.exe")"
session unsigned-client.exe 9 'AUTH_RESP: eStatus=(true|false) signStatus=false' \
  -- run --wait "$signed" --exit=3

# Wine's own user32.dll imports version.dll (Windows' does not), so under
# Wine every program that imports user32 loads a planted version.dll with
# its imports, before any code of the program runs, and every later load of
# that name finds it loaded. What the program itself imports is held to
# the known DLLs by check_windows_binary.sh; here a start-time version.dll
# is reported and passed, and any other marker fails.
for loaded in "$out"/*.loaded; do
  [[ -e $loaded ]] || continue
  name=$(basename "$loaded" .loaded)
  while read -r when program; do
    if [[ ${name,,} == version.dll && $when == start ]]; then
      echo "note: $name loaded at the start of $program, with Wine's user32.dll"
    else
      fail "$name from the programs' folder was loaded into $program ($when)"
    fi
  done < <(tr -d '\r' <"$loaded")
done
exit $status
