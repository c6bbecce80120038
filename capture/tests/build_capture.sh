#!/usr/bin/env bash
# Builds the capture library's test binaries: the test plug-in that compiles the
# library in (twice, under two names, each with its PDB), another plug-in without
# it, the WER module, a host that writes no dump, and the WER module's checker.
# The plug-ins are built as receiver/tests/crash_plugin/build_crashes.sh builds
# its own: clang and lld for the mingw target, optimised, without frame pointers,
# with reproducible PDBs. The host and the checker are plain mingw-w64 programs.
# Usage: build_capture.sh <output folder>
# Output: capture_plugin_a.dll/.pdb, capture_plugin_b.dll/.pdb, other_plugin.dll,
#   crashreporter-capture-wer.dll, capture_host.exe, wer_check.exe
# A run whose sources, script and compilers are those of the last run ends at once.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <output folder>" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)

libgcc=$(x86_64-w64-mingw32-gcc-posix -print-libgcc-file-name 2>/dev/null || true)
[ -f "$libgcc" ] || { echo "mingw-w64 gcc (g++-mingw-w64-x86-64-posix) is missing" >&2; exit 1; }
target=(--target=x86_64-w64-mingw32)
link=(-fuse-ld=lld -static-libgcc "-L$(dirname "$libgcc")" -Wl,--Xlink=-Brepro -Wl,--Xlink=-pdbaltpath:%_PDB%)
warnings=(-Wall -Wextra -Wpedantic -Werror)
compile=(-O2 -fomit-frame-pointer -gcodeview -g "-I$repo" "${warnings[@]}")

stamp=$(cat "${BASH_SOURCE[0]}" "$here"/*.cpp "$here"/*.c "$repo"/capture/*.c "$repo"/capture/*.h \
          <(clang --version) <(x86_64-w64-mingw32-g++-posix --version) | sha256sum | cut -d' ' -f1)
if [ -f "$out/binaries.stamp" ] && [ "$(cat "$out/binaries.stamp")" = "$stamp" ]; then
  echo "already made in $out"
  exit 0
fi
rm -f "$out/binaries.stamp"
build="$out/objects"
mkdir -p "$build"

# The library as a plug-in compiles it in: C11, no warnings. Wine's dbghelp, on a
# loaded machine, takes longer than the 30 s a crashing thread waits on Windows.
clang "${target[@]}" "${compile[@]}" -std=c11 -DCRASHREPORTER_CAPTURE_WRITE_TIMEOUT_MS=240000 -c "$repo/capture/crashreporter_capture.c" -o "$build/crashreporter_capture.o"
clang "${target[@]}" "${compile[@]}" -std=c++17 -fno-exceptions -fno-rtti -c "$here/capture_plugin.cpp" \
  -o "$build/capture_plugin.o"
for name in capture_plugin_a capture_plugin_b; do
  clang "${target[@]}" "${link[@]}" -shared -o "$out/$name.dll" "$build/capture_plugin.o" \
    "$build/crashreporter_capture.o" -Wl,--pdb="$out/$name.pdb"
done
clang "${target[@]}" "${compile[@]}" -std=c11 -c "$here/other_plugin.c" -o "$build/other_plugin.o"
clang "${target[@]}" "${link[@]}" -shared -o "$out/other_plugin.dll" "$build/other_plugin.o" \
  -Wl,--pdb="$out/other_plugin.pdb"
clang "${target[@]}" "${compile[@]}" -std=c11 -c "$repo/capture/crashreporter_capture_wer.c" -o "$build/wer.o"
clang "${target[@]}" "${link[@]}" -shared -o "$out/crashreporter-capture-wer.dll" "$build/wer.o" \
  -Wl,--pdb="$out/crashreporter-capture-wer.pdb"

x86_64-w64-mingw32-g++-posix -O2 -std=c++17 "${warnings[@]}" -municode -static -o "$out/capture_host.exe" \
  "$here/capture_host.cpp"
x86_64-w64-mingw32-gcc-posix -O2 -std=c11 "-I$repo" "${warnings[@]}" -Wno-unused-function -municode -static \
  -o "$out/wer_check.exe" "$here/wer_check.c" -lpsapi
echo "$stamp" >"$out/binaries.stamp"
echo "made in $out"
