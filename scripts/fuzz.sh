#!/usr/bin/env bash
# Runs every fuzzer of the fuzz build for a bounded time each (FUZZ_SECONDS, default 30), seeded from
# the test data: the public JSON suite, the real minidumps and builder-made ones.
# FUZZ_BUILD names another build folder of the fuzz preset (default build/fuzz).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${FUZZ_BUILD:-$repo/build/fuzz}/bin
seconds=${FUZZ_SECONDS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/json" "$work/minidump" "$work/stack_walker" "$work/pe_image"
cp "$repo"/tests/testdata/json/test_parsing/*.json "$work/json/"
python3 - "$work/json" <<'PY'
import sys
# Deep nesting: the parser must refuse it without running out of stack.
open(sys.argv[1] + "/deep-nesting", "w").write("[" * 100000)
PY
for dump in "$repo"/tests/testdata/minidumps/*.dmp; do
  # The fuzzer reads a name-length byte and the name before the dump.
  { printf '\x06ntdll.'; cat "$dump"; } > "$work/minidump/$(basename "$dump")"
done
"$bin/make_minidump_seeds" "$work/minidump"
# The walker reads a 4-byte binary length, the binary, then the dump: the real
# x86-64 dumps with no binary, and a built binary with a dump it unwinds.
for dump in windows write_av_non_canonical sentry-desktop-crash-reporter_minidump tiny-exe-fastfail; do
  { printf '\x00\x00\x00\x00'; cat "$repo/tests/testdata/minidumps/$dump.dmp"; } > "$work/stack_walker/$dump"
done
"$bin/make_walker_seeds" "$work/stack_walker" "$work/pe_image"
# The HTTP parsers read a split byte, then the bytes as a head, a chunked body
# and a form: an upload as the program sends it, and a chunked body.
mkdir -p "$work/http_parsers"
python3 - "$work/http_parsers" <<'PY'
import sys
form = (b"--AaB03x\r\nContent-Disposition: form-data; name=\"product\"\r\n\r\nReverb\r\n"
        b"--AaB03x\r\nContent-Disposition: form-data; name=\"files\"; filename=\"Host.exe.1.zip\"\r\n"
        b"Content-Type: application/zip\r\n\r\nPK\x03\x04\r\n--AaB0\r\n--AaB03x--\r\n")
head = (b"POST /api/crash?token=a%%20b+c HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: key\r\n"
        b"Content-Type: multipart/form-data; boundary=AaB03x\r\nContent-Length: %d\r\n\r\n" % len(form))
chunked = b"4;x=y\r\nabcd\r\n1A\r\n" + b"z" * 26 + b"\r\n0\r\nTrailer: 1\r\n\r\n"
for name, seed in (("upload", head + form), ("form", form), ("chunked", chunked)):
    open(sys.argv[1] + "/" + name, "wb").write(bytes([len(seed) // 3 % 256]) + seed)
PY

# Every seed is taken whole: the largest (real or hostile) sets the longest input.
# A slow input is a finding too: hostile layouts once made inspection quadratic.
declare -A options
options[json]=""
options[minidump]="-max_len=$(find "$work/minidump" -type f -printf '%s\n' | sort -n | tail -n 1) -timeout=10"
options[stack_walker]="-max_len=$(find "$work/stack_walker" -type f -printf '%s\n' | sort -n | tail -n 1) -timeout=10"
options[pe_image]="-max_len=65536 -timeout=10"

# Every fuzzer the build made, so that a new target is never left out: one
# without seeds here starts from an empty corpus.
targets=()
for program in "$bin"/*_fuzzer; do
  target=$(basename "$program" _fuzzer)
  # LLVM's PDB reader has crashes of its own on crafted PDBs that no check can
  # rule out (tests/fuzz/pdb_fuzzer.cpp says which and how to run it by hand);
  # the processor's limited child process is the defence there.
  [ "$target" = pdb ] && continue
  targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzzers in $bin: build the fuzz preset first" >&2; exit 1; }
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  echo "== fuzzing $target for ${seconds}s"
  # shellcheck disable=SC2086 # the options are words
  "$bin/${target}_fuzzer" ${options[$target]:--timeout=10} -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$work/" "$work/$target" 2>"$work/$target.log" || {
      tail -n 40 "$work/$target.log"
      echo "fuzzer $target found a failure" >&2
      exit 1
    }
  grep -E '^#[0-9]+ +DONE' "$work/$target.log" || tail -n 2 "$work/$target.log"
done
