#!/usr/bin/env bash
# scripts/demo.sh --build DIR reuses a build that has the programs: it neither
# configures nor builds (a cmake that fails stands first on PATH), and reaches
# the demo itself (asked for its usage, so that nothing else runs). A folder
# without the programs is said so, and the demo's own build is started.
# Usage: demo_reuses_build_test.sh <native build folder with the programs>
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/crashes/dumps" "$work/empty"
printf '#!/bin/sh\necho "cmake $*" >>"%s/cmake-calls"\nexit 1\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
touch "$work/crashes/dumps/null-write-1.0.dmp"
export PATH="$work/bin:$PATH" CRASH_PLUGIN_DIR="$work/crashes"

if ! PATH="$work/bin:$PATH" "$repo/scripts/demo.sh" --build "$build" --help >"$work/out" 2>&1; then
  echo "FAIL: the demo did not run on the existing build:"; cat "$work/out"; exit 1
fi
grep -q -- "--serve" "$work/out" || { echo "FAIL: no usage from the demo:"; cat "$work/out"; exit 1; }
[ ! -e "$work/cmake-calls" ] || { echo "FAIL: the demo built again:"; cat "$work/cmake-calls"; exit 1; }

if "$repo/scripts/demo.sh" --build "$work/empty" --help >"$work/out" 2>&1; then
  echo "FAIL: a folder without the programs was taken as a build"; exit 1
fi
grep -q "lacks some of" "$work/out" || { echo "FAIL: the missing programs were not said:"; cat "$work/out"; exit 1; }
grep -q "^cmake -S" "$work/cmake-calls" || { echo "FAIL: the demo's own build was not started"; exit 1; }
echo "demo --build: reused as it is, and a folder without the programs is built instead"
