#!/usr/bin/env bash
# Builds the program and runs its main job on a sandbox against a loopback server.
# Usage: scripts/demo.sh            the native program
#        scripts/demo.sh --windows  the Windows .exe under Wine
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
if [ "${1:-}" = "--windows" ]; then
  scripts/install-deps.sh windows
  cmake --preset windows -DCRASHREPORTER_TESTS=OFF >/dev/null
  cmake --build build/windows -j "$(nproc)" --target CrashReporter >/dev/null
else
  scripts/install-deps.sh native
  cmake --preset native -DCRASHREPORTER_TESTS=OFF >/dev/null
  cmake --build build/native -j "$(nproc)" --target crashreporter >/dev/null
fi
exec python3 scripts/demo.py "$@"
