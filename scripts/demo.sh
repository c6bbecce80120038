#!/usr/bin/env bash
# Builds the program and runs its main job on a sandbox against a loopback server.
# Usage: scripts/demo.sh            the native program
#        scripts/demo.sh --windows  the Windows .exe under Wine
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
# A build folder of its own, without tests, so the demo needs only what the program needs.
if [ "${1:-}" = "--windows" ]; then
  scripts/install-deps.sh windows
  export CRASHREPORTER_BUILD=$repo/build/demo-windows
  cmake -S . -B "$CRASHREPORTER_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRASHREPORTER_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build "$CRASHREPORTER_BUILD" -j "$(nproc)" --target CrashReporter >/dev/null
else
  scripts/install-deps.sh native
  export CRASHREPORTER_BUILD=$repo/build/demo-native
  cmake -S . -B "$CRASHREPORTER_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRASHREPORTER_TESTS=OFF >/dev/null
  cmake --build "$CRASHREPORTER_BUILD" -j "$(nproc)" --target crashreporter >/dev/null
fi
exec python3 scripts/demo.py "$@"
