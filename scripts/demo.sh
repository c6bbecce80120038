#!/usr/bin/env bash
# Builds the program, the check tool and the receiving server, and shows the main
# job on a sandbox: the program's pass uploading a real minidump to the receiver.
# Usage: scripts/demo.sh            the native program
#        scripts/demo.sh --windows  the Windows .exe under Wine (the receiver runs natively)
#        --serve                    keep the receiver running so the inbox can be opened
#        --build DIR                use the native build in DIR (build/native, say) as it is
#                                   when it has the programs, instead of building its own
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
existing=""
demo_arguments=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "--build needs a build folder" >&2; exit 2; }
             existing=$(cd "$2" && pwd); shift 2 ;;
    *) demo_arguments+=("$1"); shift ;;
  esac
done
set -- "${demo_arguments[@]+"${demo_arguments[@]}"}"
programs=(crashreporter crashreporter-check crashreporter-receiver crashreporter-processor crashreporter-symbols)
has_programs() { for program in "${programs[@]}"; do [ -x "$1/bin/$program" ] || return 1; done; }
if [ -n "$existing" ] && has_programs "$existing"; then
  # Reused as it is: not configured again (which would change its options) nor built.
  native=$existing
else
  [ -z "$existing" ] || echo "$existing lacks some of ${programs[*]}: building the demo's own"
  # Build folders of their own, without tests, so the demo needs only what the programs need.
  scripts/install-deps.sh native
  native=$repo/build/demo-native
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRASHREPORTER_TESTS=OFF >/dev/null
  cmake --build "$native" -j "$(nproc)" --target "${programs[@]}" >/dev/null
fi
export CRASHREPORTER_RECEIVER=$native/bin/crashreporter-receiver
export CRASHREPORTER_BUILD=$native CRASHREPORTER_BUILD_NATIVE=$native
# A real crash of the test plug-in, with its DLL and PDB: clang and lld for
# mingw build it, Wine runs its host until it crashes (about a minute, once).
# A reused build reuses the tests' crashes too, when they are there.
if [ -z "${CRASH_PLUGIN_DIR:-}" ]; then
  CRASH_PLUGIN_DIR=$native/crash_plugin
  if [ -n "$existing" ] && [ -f "$repo/build/crash_plugin/dumps/null-write-1.0.dmp" ]; then
    CRASH_PLUGIN_DIR=$repo/build/crash_plugin
  fi
fi
export CRASH_PLUGIN_DIR
if [ ! -f "$CRASH_PLUGIN_DIR/dumps/null-write-1.0.dmp" ]; then
  scripts/install-deps.sh windows
  echo "building the test plug-in and crashing it under Wine..."
  receiver/tests/crash_plugin/build_crashes.sh "$CRASH_PLUGIN_DIR" >"$native/crash_plugin.log" 2>&1 ||
    { echo "the test plug-in's crash could not be made (see $native/crash_plugin.log)"; }
fi
# The capture library's part: the .exe (which the library starts after its dump), a
# plug-in that compiles the library in, and a host that writes no dump. A reused
# build takes the tests' own (build/windows, build/capture) when they are there,
# and builds nothing.
if [ "$native" = "$existing" ]; then
  windows_build=$repo/build/windows
  export CAPTURE_DIR=${CAPTURE_DIR:-$repo/build/capture}
else
  scripts/install-deps.sh windows
  windows_build=$repo/build/demo-windows
  cmake -S . -B "$windows_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRASHREPORTER_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build "$windows_build" -j "$(nproc)" --target CrashReporter CrashReporterCheck >/dev/null
  export CAPTURE_DIR=$native/capture
  capture/tests/build_capture.sh "$CAPTURE_DIR" >"$native/capture.log" 2>&1 ||
    { echo "the capture library's test plug-in could not be built (see $native/capture.log)"; }
fi
export CAPTURE_UPLOADER=$windows_build/bin/CrashReporter.exe
if [[ " $* " == *" --windows "* ]]; then
  export CRASHREPORTER_BUILD=$windows_build
fi
exec python3 scripts/demo.py "$@"
