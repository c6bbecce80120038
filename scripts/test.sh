#!/usr/bin/env bash
# Installs what is missing, builds every flavour and passes every test:
#   native: unit tests and end-to-end tests of the POSIX program
#   sanitize: the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   windows: the .exe, its unit tests and end-to-end tests under Wine
#   fuzz: every fuzzer of the fuzz build for a bounded time
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
scripts/install-deps.sh all

jobs=$(nproc)
for preset in native sanitize windows fuzz; do
  echo "== build $preset"
  mkdir -p build
  cmake --preset "$preset" >/dev/null
  if ! cmake --build "build/$preset" -j "$jobs" >"build/$preset.log" 2>&1; then
    grep -E -A5 'error|FAILED' "build/$preset.log" | head -n 60
    exit 1
  fi
done

# Unit tests under Wine use a prefix of this run only.
export WINEPREFIX="$repo/build/wine-prefix"
rm -rf "$WINEPREFIX"

status=0
for preset in native sanitize windows; do
  echo "== test $preset"
  ctest --test-dir "build/$preset" --output-on-failure --timeout 900 || status=1
done
wineserver -k 2>/dev/null || true

echo "== fuzz"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh || status=1
[ $status -eq 0 ] && echo "all tests passed" || echo "SOME TESTS FAILED"
exit $status
