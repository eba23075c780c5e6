#!/usr/bin/env bash
# Makes the signed files the actions and session tests start besides the
# probes, with a PKI that make_test_pki.sh made:
#
#   bash tests/pki/make_launch_files.sh PKIDIR OUTDIR [DLL]
#
# Both signed by the norvale signer:
# OUTDIR/not-a-program[.exe], which cannot be started:
#   with DLL (Windows): a copy of that DLL named not-a-program.exe, which
#     CreateProcessW refuses with ERROR_BAD_EXE_FORMAT
#   without: a text file with execute permission, which execve refuses
#     with ENOEXEC
# OUTDIR/signed-script, a "#!/bin/sh" script with execute permission that
#   writes "$0" and its arguments, one per line, to the file named by
#   KESTREL_PROBE_ARGS_FILE and ends with exit code 42 (it gets a detached
#   signature on both targets; Windows has no signature for a script)
# A build step (tests/pki/CMakeLists.txt).
set -euo pipefail

if [[ $# -ne 2 && $# -ne 3 ]]; then
  echo "usage: $0 PKIDIR OUTDIR [DLL]" >&2
  exit 2
fi
pki=$1
out=$2
sign=$(cd "$(dirname "$0")" && pwd)/sign_file.sh
mkdir -p "$out"

if [[ $# -eq 3 ]]; then
  target=$out/not-a-program.exe
  rm -f "$target"
  cp "$3" "$target"
else
  target=$out/not-a-program
  rm -f "$target" "$target.sig"
  printf 'This is a text file, not a program.\n' >"$target"
  chmod 755 "$target"
fi
bash "$sign" "$pki" norvale "$target"

script=$out/signed-script
rm -f "$script" "$script.sig"
cat >"$script" <<'SCRIPT'
#!/bin/sh
printf '%s\n' "$0" "$@" >"$KESTREL_PROBE_ARGS_FILE"
exit 42
SCRIPT
chmod 755 "$script"
bash "$sign" --detached "$pki" norvale "$script"
