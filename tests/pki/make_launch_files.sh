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
# OUTDIR/signed-paused-script, the same kind of script, which writes its
#   process id to the file its second argument names, waits until the file
#   its third names exists (or the second is gone), then writes "original" to the file its first
#   names; about 150 KiB of comment lines lie before that last line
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

# A script that waits before its last line, with more than any shell reads
# ahead in between: a shell that read the script's own file would read the
# last line only after the wait, so a rewrite meanwhile would run.
paused=$out/signed-paused-script
rm -f "$paused" "$paused.sig"
{
  printf '#!/bin/sh\necho $$ >"$2"\nwhile [ ! -e "$3" ] && [ -e "$2" ]; do sleep 0.02; done\n'
  for i in $(seq 1 2048); do
    printf '# padding line %04d, so that the last line is far from the first ....\n' "$i"
  done
  printf 'echo original >"$1"\n'
} >"$paused"
chmod 755 "$paused"
bash "$sign" --detached "$pki" norvale "$paused"
