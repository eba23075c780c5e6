#!/usr/bin/env bash
# Checks the shape of a Windows program of the project:
#
#   bash scripts/check_windows_binary.sh helper KestrelHelper.exe
#   bash scripts/check_windows_binary.sh client kestrel-client.exe
#
# Both must be 32-bit PE programs whose import table names known DLLs only:
# Windows loads a known DLL from the system folder whatever lies beside the
# program, but looks for any other DLL in the program's own folder first,
# and both programs may run elevated from a folder a user can write. Every
# other DLL is loaded at run time from the system folder
# (util/system_library.h). The helper is a GUI-subsystem program carrying
# the requireAdministrator manifest; the client is a console program. Both
# are hardened (cmake/compiler_flags.cmake): address space layout
# randomisation (DYNAMIC_BASE), no execution from data pages (NX_COMPAT),
# and stack canaries: util/stack_guard_win.cpp, which only protected code
# links in, is there, and MinGW's libssp, which loads DLLs before wmain, is
# not. Works on stripped programs.
set -u
if [[ $# -ne 2 || ($1 != helper && $1 != client) ]]; then
  echo "usage: $0 helper|client PROGRAM.exe" >&2
  exit 2
fi
kind=$1
exe=$2
status=0
fail() {
  echo "check_windows_binary: $*"
  status=1
}

if [[ $kind == helper ]]; then
  shape='PE32 executable (GUI) Intel 80386'
else
  shape='PE32 executable (console) Intel 80386'
fi
file "$exe" | grep -qF "$shape" || fail "not a $shape: $(file -b "$exe")"

# Each of these is in the KnownDLLs list of every Windows version the helper
# runs on; a DLL added here must be one too.
known='^(kernel32|advapi32|user32|ole32|oleaut32|shell32|shlwapi|msvcrt)\.dll$'
headers=$(i686-w64-mingw32-objdump -p "$exe" 2>/dev/null)
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
[[ -n $imports ]] || fail "no import table read from $exe"
while read -r dll; do
  [[ -z $dll ]] || grep -qiE "$known" <<<"$dll" ||
    fail "imports $dll, which is no known DLL: load it with util::SystemLibrary"
done <<<"$imports"

# The flags objdump lists, one a line, below the DllCharacteristics value.
characteristics=$(sed -n '/^DllCharacteristics/,/^[A-Za-z]/{/^\s\+[A-Z_]\+$/p}' <<<"$headers")
for flag in DYNAMIC_BASE NX_COMPAT; do
  grep -qw "$flag" <<<"$characteristics" || fail "DllCharacteristics lacks $flag"
done
text=$(strings "$exe")
grep -qF 'kestrel stack guard' <<<"$text" ||
  fail "no stack protector (util/stack_guard_win.cpp is not linked in)"
! grep -qF 'stack smashing detected' <<<"$text" ||
  fail "links MinGW's libssp, whose canary set-up loads DLLs before wmain"

if [[ $kind == helper ]]; then
  i686-w64-mingw32-objdump -s -j .rsrc "$exe" >/dev/null 2>&1 || fail "no resource section"
  strings "$exe" | grep -q '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>' ||
    fail "no requireAdministrator manifest"
fi
exit $status
