#!/usr/bin/env bash
# Builds the benchmarks and runs them: JSON against RapidJSON, then one discovery
# pass against reading the same dumps once, then how the no-op pass scales with
# registrations and dumps, then processing one dump against LLDB's backtrace.
# Figures are ratios measured in one run.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
scripts/install-deps.sh all
cmake --preset bench >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
echo "== JSON: ledger-shaped documents, MB/s; ratio = our time / RapidJSON's time"
build/bench/bin/json_bench
echo
echo "== Discovery: one pass (10 registrations, 300 modules a dump, all in the ledger) vs cat of the folder"
python3 bench/discovery_bench.py "$@"
echo
echo "== The no-op pass as it grows: registrations, dumps, many registrations (CPU-time medians, ratios)"
python3 bench/pass_bench.py "$@"
echo; python3 bench/upload_bench.py "$@"  # big dumps: memory, time against zip+curl, ZIP64, deflate, CRC
# The receiver and its processor are built by the native preset (the bench preset leaves the receiver out),
# and so is the ingest floor's bare server, which stands on the receiver's HTTP layer and index.
cmake --preset native >/dev/null
cmake --build build/native -j "$(nproc)" \
  --target crashreporter-receiver crashreporter-processor receiver_add_crashes ingest_floor_server >/dev/null
echo; echo "== Ingest: the receiver against nginx storing the same bodies, 200 KiB and 20 MiB, 1/8/32 clients, with each server's CPU per upload"
python3 bench/ingest_bench.py --receiver build/native/bin/crashreporter-receiver
echo; echo "== Ingest floor: 200 KiB, 8 clients; a bare server as lean as nginx, storing nothing and storing as the receiver does"
python3 bench/ingest_floor_bench.py --receiver build/native/bin/crashreporter-receiver --floor build/native/bin/ingest_floor_server
echo; echo "== A sign-in flood: 20 clients with wrong passwords from ever new loopback addresses for 15 s, against no load"
python3 bench/sign_in_flood_bench.py --receiver build/native/bin/crashreporter-receiver
echo; echo "== Several receivers: SQLite, PostgreSQL, two behind nginx, against nginx alone; 200 KiB, 32 clients"
python3 bench/cluster_bench.py --receiver build/native/bin/crashreporter-receiver
# CRASHES: build_crashes.sh's output folder, for the test plug-in's crashes and the 100-module dump.
echo; python3 bench/processing_bench.py ${CRASHES:+--crashes "$CRASHES"}
if [ -n "${CRASHES:-}" ]; then
  echo; echo "== Symbol servers: the first fetch of msvcrt.dll from a loopback server, against the file already stored"
  python3 bench/symbol_fetch_bench.py --crashes "$CRASHES"
fi
echo; echo "== Capture library: a host's own exceptions, 20,000 a run, with the plug-in's library armed and without (Wine)"
python3 bench/capture_bench.py
echo; echo "== Readers and arrivals: upload p50 with four readers looping on the top-30-days inbox, against none (SQLite, PostgreSQL)"
python3 bench/reader_bench.py --build build/native
echo; echo "== Crash groups: the inbox, a group page and the API over 100,000 crashes in 50,000 groups (SQLite, PostgreSQL)"
python3 bench/groups_bench.py --build build/native
