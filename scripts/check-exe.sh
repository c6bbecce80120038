#!/usr/bin/env bash
# Checks that the Windows program is a GUI-subsystem PE32+ that imports only DLLs Windows ships.
set -euo pipefail
exe=$1
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-x86-64' <<<"$headers" || { echo "not a PE32+ x86-64 file"; exit 1; }
grep -qE '^Subsystem\s+00000002\s+\(Windows GUI\)' <<<"$headers" || { echo "not a Windows GUI program"; exit 1; }
system_dlls='^(KERNEL32|msvcrt|WINHTTP|ntdll|USER32|ADVAPI32)\.dll$'
status=0
while read -r dll; do
  if grep -qiE "$system_dlls" <<<"$dll"; then echo "imports $dll (system)"; else echo "imports $dll: NOT a system DLL"; status=1; fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
exit $status
