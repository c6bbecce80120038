#!/usr/bin/env bash
# Builds the test plug-in (three versions, each with its PDB) and its host with
# clang and lld for the mingw target, then lets the host crash the plug-in under
# Wine and write real minidumps.
# Usage: build_crashes.sh <output folder> [--binaries-only]
# Output:
#   <out>/crash_host.exe, crash_host.pdb
#   <out>/<version>/crash_plugin.dll, crash_plugin.pdb      versions 1.0 1.1 1.2
#   <out>/dumps/<kind>-<version>.dmp    every kind from 1.0, the null write from 1.1 and 1.2 too
#     kinds: null-write (1), memcpy (2), stack-overflow (3), divide-by-zero (4)
#   <out>/throw/throw_plugin.dll, throw_plugin.pdb   a plug-in that raises an unhandled C++
#     exception with MSVC's static throw information; its PDB carries a source-link
#     map (the "sourcelink" stream) sending its folder to https://source.example/glimmer/
#   <out>/dumps/cxx-throw-1.0.dmp       its crash
# Each dump takes Wine's dbghelp 10 to 20 seconds, so not every pair is made.
# The Wine prefix (<out>/wine-prefix) is made on first use and kept for the next run.
# What was made is kept too: a run whose sources, script and compiler are the
# ones of the last run finds everything there and ends at once (every build
# flavour's tests share one output folder).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <output folder> [--binaries-only]" >&2; exit 2; }
binaries_only=false
[ "${2:-}" = --binaries-only ] && binaries_only=true
mkdir -p "$1"
out=$(cd "$1" && pwd)
versions=(1.0 1.1 1.2)
kinds=(null-write memcpy stack-overflow divide-by-zero)   # the plug-in's kinds 1 to 4
crashes=("1 1.0" "2 1.0" "3 1.0" "4 1.0" "1 1.1" "1 1.2")

# Debian's clang does not find the mingw-w64 gcc's own folder (named "12-posix"), where libgcc lives.
libgcc=$(x86_64-w64-mingw32-gcc-posix -print-libgcc-file-name 2>/dev/null || true)
[ -f "$libgcc" ] || { echo "mingw-w64 gcc (g++-mingw-w64-x86-64-posix) is missing" >&2; exit 1; }
target=(--target=x86_64-w64-mingw32)
# -Brepro: timestamp and PDB GUID from a hash of the output, so a rebuild of the same
# sources gives the same identity; pdbaltpath: the CodeView record names the PDB only.
link=(-fuse-ld=lld -static-libgcc "-L$(dirname "$libgcc")" -Wl,--Xlink=-Brepro -Wl,--Xlink=-pdbaltpath:%_PDB%)
# Without frame pointers, optimised: only the unwind data (.pdata/.xdata) finds callers.
compile=(-O2 -fomit-frame-pointer -fno-exceptions -fno-rtti -gcodeview -g -Wall -Wextra)

stamp=$(cat "${BASH_SOURCE[0]}" "$here/crash_host.cpp" "$here/crash_plugin.cpp" "$here/crash_plugin.rc" "$here/throw_plugin.cpp" \
          <(clang --version) <(x86_64-w64-mingw32-windres --version) | sha256sum | cut -d' ' -f1)
made() { [ -f "$out/$1.stamp" ] && [ "$(cat "$out/$1.stamp")" = "$stamp" ]; }
if made dumps || { $binaries_only && made binaries; }; then
  echo "already made in $out"
  exit 0
fi

build="$out/objects"
mkdir -p "$build" "$out/dumps"
# Objects with fixed names: their paths end up in the PDB.
clang "${target[@]}" "${compile[@]}" -c "$here/crash_host.cpp" -o "$build/crash_host.o"
clang "${target[@]}" "${link[@]}" -municode -o "$out/crash_host.exe" "$build/crash_host.o" -ldbghelp \
  -Wl,--pdb="$out/crash_host.pdb"
for version in "${versions[@]}"; do
  major=${version%%.*}
  minor=${version#*.}
  mkdir -p "$out/$version" "$build/$version"
  clang "${target[@]}" "${compile[@]}" "-DCRASH_PLUGIN_VERSION=\"$version\"" \
    -c "$here/crash_plugin.cpp" -o "$build/$version/crash_plugin.o"
  x86_64-w64-mingw32-windres -DVERSION_MAJOR="$major" -DVERSION_MINOR="$minor" -DVERSION_TEXT="\\\"$version\\\"" \
    -i "$here/crash_plugin.rc" -o "$build/$version/crash_plugin_rc.o"
  clang "${target[@]}" "${link[@]}" -shared -o "$out/$version/crash_plugin.dll" \
    "$build/$version/crash_plugin.o" "$build/$version/crash_plugin_rc.o" -Wl,--pdb="$out/$version/crash_plugin.pdb"
done

# lld writes the source-link map as the "sourcelink" named stream, as /SOURCELINK does.
mkdir -p "$out/throw" "$build/throw"
printf '{"documents": {"%s/*": "https://source.example/glimmer/*"}}\n' "$here" >"$build/throw/sourcelink.json"
clang "${target[@]}" "${compile[@]}" -c "$here/throw_plugin.cpp" -o "$build/throw/throw_plugin.o"
clang "${target[@]}" "${link[@]}" -shared -o "$out/throw/throw_plugin.dll" "$build/throw/throw_plugin.o" \
  -Wl,--Xlink=-pdbstream:sourcelink="$build/throw/sourcelink.json" -Wl,--pdb="$out/throw/throw_plugin.pdb"

echo "$stamp" >"$out/binaries.stamp"
if $binaries_only; then exit 0; fi
rm -f "$out/dumps.stamp"

# Wine: a prefix of this folder only; its server keeps any pipe it inherits, so
# every output goes to a file. One server for all runs (-p: it stays until killed)
# spares starting Wine's services for every crash.
export WINEPREFIX="$out/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$WINEPREFIX"
"$wineserver" -p >/dev/null 2>&1 </dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
status=0
# True when the dump holds an exception stream (MINIDUMP_STREAM_TYPE 6): Wine's
# dbghelp, on a loaded machine, now and then writes a dump without one.
has_exception() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
count, directory = struct.unpack_from("<II", data, 8)
sys.exit(0 if any(struct.unpack_from("<I", data, directory + 12 * i)[0] == 6 for i in range(count)) else 1)
PY
}
# crash_into_dump <plug-in DLL> <kind number> <dump name without .dmp>
crash_into_dump() {
  local plugin=$1 number=$2 name=$3
  local dump="$out/dumps/$name.dmp" log="$out/dumps/$name.log" attempt code
  for attempt in 1 2 3; do
    rm -f "$dump"
    code=0
    timeout 120 "$repo/scripts/wine-run.sh" "$out/crash_host.exe" "$(windows_path "$plugin")" \
      "$number" "$(windows_path "$dump")" >"$log" 2>&1 </dev/null || code=$?
    # The host's filter ends the process with 3 once the dump is written.
    if [ $code -eq 3 ] && [ -s "$dump" ] && has_exception "$dump"; then break; fi
    echo "attempt $attempt: no complete dump for $name (exit $code)" >>"$log"
  done
  if [ $code -ne 3 ] || [ ! -s "$dump" ] || ! has_exception "$dump"; then
    echo "no dump for $name (exit $code):" >&2
    cat "$log" >&2
    status=1
  fi
}
for crash in "${crashes[@]}"; do
  read -r number version <<<"$crash"
  crash_into_dump "$out/$version/crash_plugin.dll" "$number" "${kinds[$((number - 1))]}-$version"
done
# The host passes its kind on as the preset number.
crash_into_dump "$out/throw/throw_plugin.dll" 7 cxx-throw-1.0
if [ $status -eq 0 ]; then
  echo "$stamp" >"$out/dumps.stamp"
  echo "dumps written to $out/dumps"
fi
exit $status
