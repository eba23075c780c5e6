#!/usr/bin/env bash
# Checks the shape of the Windows helper: a 32-bit GUI-subsystem PE that
# needs no DLL beyond Windows' own and carries the requireAdministrator
# manifest.
set -u
exe=$1
status=0
fail() { echo "check_windows_binary: $*"; status=1; }

file "$exe" | grep -q 'PE32 executable (GUI) Intel 80386' || fail "not a 32-bit GUI PE: $(file -b "$exe")"

allowed='^(KERNEL32|msvcrt|SHELL32|SHLWAPI|ADVAPI32|USER32|ole32|OLEAUT32|CRYPT32|WINTRUST|PSAPI|ntdll|WS2_32)\.dll$'
while read -r dll; do
  echo "$dll" | grep -qiE "$allowed" || fail "imports $dll"
done < <(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')

i686-w64-mingw32-objdump -s -j .rsrc "$exe" >/dev/null 2>&1 || fail "no resource section"
strings "$exe" | grep -q '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>' ||
  fail "no requireAdministrator manifest"
exit $status
