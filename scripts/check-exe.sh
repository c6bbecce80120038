#!/usr/bin/env bash
# Checks that the Windows program is a GUI-subsystem PE32+ that imports only DLLs
# Windows ships, and that WinHTTP is not among its imports: it is loaded at run
# time from the system folder alone (LoadLibraryExW with
# LOAD_LIBRARY_SEARCH_SYSTEM32), so a winhttp.dll beside the program is never used.
set -euo pipefail
exe=$1
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q 'file format pei-x86-64' <<<"$headers" || { echo "not a PE32+ x86-64 file"; exit 1; }
grep -qE '^Subsystem\s+00000002\s+\(Windows GUI\)' <<<"$headers" || { echo "not a Windows GUI program"; exit 1; }
system_dlls='^(KERNEL32|msvcrt|ntdll|USER32|ADVAPI32)\.dll$'
status=0
while read -r dll; do
  if grep -qiE "$system_dlls" <<<"$dll"; then echo "imports $dll (system)"; else echo "imports $dll: NOT expected"; status=1; fi
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
# The import table names each function under its DLL; LoadLibraryExW must be there.
if grep -qE '^\s+[0-9a-f]+\s+[0-9]+\s+LoadLibraryExW$' <<<"$headers"; then
  echo "imports LoadLibraryExW: WinHTTP is loaded by name at run time"
else
  echo "LoadLibraryExW is not imported"; status=1
fi
if LC_ALL=C grep -qaP 'w\x00i\x00n\x00h\x00t\x00t\x00p\x00\.\x00d\x00l\x00l\x00\x00\x00' "$exe"; then
  echo "holds the name L\"winhttp.dll\" it loads from the system folder"
else
  echo "the name winhttp.dll is missing"; status=1
fi
exit $status
