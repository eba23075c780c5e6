#!/usr/bin/env bash
# Makes the signed files the actions test starts besides the probes, from a
# PKI made by tests/pki/make_test_pki.sh:
#
#   bash actions/make_launch_files.sh PKIDIR OUTDIR PROBE
#
# Both signed by the norvale signer:
# OUTDIR/not-a-program[.exe], which cannot be started:
#   PROBE is a Windows PE (ends in .exe): a copy of it marked as a DLL in its
#     file header, which CreateProcessW refuses with ERROR_BAD_EXE_FORMAT
#   otherwise: a text file with execute permission, which execve refuses
#     with ENOEXEC
# OUTDIR/signed-script, a "#!/bin/sh" script with execute permission that
#   writes "$0" and its arguments, one per line, to the file named by
#   KESTREL_PROBE_ARGS_FILE and ends with exit code 42 (it gets a detached
#   signature on both targets; Windows has no signature for a script)
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 PKIDIR OUTDIR PROBE" >&2
  exit 2
fi
pki=$1
out=$2
probe=$3
sign=$(cd "$(dirname "$0")/../tests/pki" && pwd)/sign_file.sh
mkdir -p "$out"

# read_uint FILE OFFSET BYTES: a little-endian unsigned number
read_uint() {
  local value=0 i byte
  for ((i = $3 - 1; i >= 0; i--)); do
    byte=$(od -An -tu1 -j $(($2 + i)) -N1 "$1" | tr -d ' ')
    value=$((value * 256 + byte))
  done
  echo "$value"
}

# write_byte FILE OFFSET VALUE
write_byte() {
  printf '%b' "\\0$(printf '%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

if [[ $probe == *.exe ]]; then
  target=$out/not-a-program.exe
  rm -f "$target"
  cp "$probe" "$target"
  header=$(read_uint "$target" 60 4)
  if [[ $(read_uint "$target" "$header" 4) -ne 17744 ]]; then  # "PE\0\0"
    echo "$0: $probe: no PE header" >&2
    exit 1
  fi
  # Characteristics, the last field of the file header after "PE\0\0".
  characteristics=$((header + 22))
  readonly kImageFileDll=0x2000
  flags=$(($(read_uint "$target" "$characteristics" 2) | kImageFileDll))
  write_byte "$target" "$characteristics" $((flags & 0xFF))
  write_byte "$target" $((characteristics + 1)) $((flags >> 8))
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
