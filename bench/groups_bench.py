"""The crash-group pages and API over a big index: 100,000 crashes in 1,000
groups, a tenth of them in one group and scattered through the table (every
tenth row, not inserted together, which would flatter the layout), written
through the index's own interface (receiver_add_crashes calls
CrashIndex::addCrashes), then the receiver's inbox (with search, the top
orders and the charts), the big group's page, the product page and the API,
each fetched several times over loopback: median time and bytes. Beside each,
the ratio to the receiver's answer for a page that needs no query (its 404),
and on SQLite the ratio to a plain SQLite query for the big group's newest 100
crashes (Python's sqlite3 on the same file), the floor a page cannot beat.
Targets: each under 0.5 s and at most 1 MB.

On SQLite, and on PostgreSQL when scripts/test-postgres.sh can start a
throw-away server (Debian's postgresql package).

Usage: python3 bench/groups_bench.py [--build DIR] [--crashes N] [--groups N] [--runs N] [--no-postgres]
The build folder (with crashreporter-receiver and receiver_add_crashes, the
native preset with tests) defaults to build/native.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))
import receiver_harness as rh  # noqa: E402

DAY_MS = 24 * 3600 * 1000


def crashes(count, groups, now_ms):
    """Group 0 holds a tenth of the crashes, every tenth one (one bug everyone
    hits, scattered through the table as it would arrive); the rest spread over
    the other groups. 20 products, 6 versions, 5 OS versions, 60 days."""
    for i in range(count):
        group = 0 if i % 10 == 0 else 1 + i % (groups - 1)
        product = f"Plugin{group % 20:02d}"
        received = now_ms - 60 * DAY_MS + (i * 60 * DAY_MS) // count
        yield {"sha256": hashlib.sha256(f"bench-crash-{i}".encode()).hexdigest(), "product": product,
               "platform": "win", "version": f"1.{(i * 6) // count}.0", "osVersion": f"Windows 10.0.1904{i % 5}",
               "dumpName": f"Host.exe.{i}.dmp", "dumpSize": 250_000, "moduleName": f"{product}.vst3",
               "signature": f"{product}.vst3!Voice{group}::render(float*, int)", "firstReceivedMs": received,
               "lastReceivedMs": received, "arrivals": 1 + i % 3}


def fill(tool, where, count, groups):
    started = time.monotonic()
    process = subprocess.Popen([tool, where], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    lines = "".join(json.dumps(c) + "\n" for c in crashes(count, groups, int(time.time() * 1000)))
    out, err = process.communicate(lines)
    if process.returncode != 0:
        raise SystemExit(f"filling the index failed: {err}")
    return time.monotonic() - started


def measure(receiver, path, runs):
    times, size = [], 0
    for _ in range(runs):
        started = time.perf_counter()
        status, _, body = receiver.request("GET", path, headers=rh.BEARER)
        times.append(time.perf_counter() - started)
        if status != 200 and not path.startswith("/no-such-page"):
            raise SystemExit(f"{path}: {status} {body[:300]!r}")
        size = len(body)
    return statistics.median(times), size


def floor_query(storage, group_id, runs):
    """A plain SQLite query for the big group's newest 100 crashes: median seconds."""
    import sqlite3
    connection = sqlite3.connect(f"file:{storage / 'index.sqlite3'}?mode=ro", uri=True)
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        connection.execute("SELECT * FROM crashes WHERE group_id = ? ORDER BY last_received_ms DESC LIMIT 100",
                           (group_id,)).fetchall()
        times.append(time.perf_counter() - started)
    connection.close()
    return statistics.median(times)


def run(backend, receiver, tool, where, args):
    seconds = fill(tool, where, args.crashes, args.groups)
    print(f"{backend}: {args.crashes:,} crashes in {args.groups:,} groups written through addCrashes in {seconds:.1f} s",
          flush=True)
    first = json.loads(receiver.request("GET", "/api/groups?sort=top30d", headers=rh.BEARER)[2])
    last_page = (first["total"] + 99) // 100
    big_id = first["groups"][0]["id"]
    if first["groups"][0]["crashes"] != args.crashes // 10:
        raise SystemExit(f"the biggest group is not first: {first['groups'][0]}")
    small_id = first["groups"][-1]["id"]
    big_sha = hashlib.sha256(b"bench-crash-0").hexdigest()
    base, _ = measure(receiver, "/no-such-page", args.runs)
    floor = floor_query(receiver.storage, big_id, args.runs) if backend == "SQLite" else None
    cases = [
        ("inbox, first page", f"/"),
        (f"inbox, page {last_page}", f"/?page={last_page}"),
        ("inbox, state new", f"/?state=new"),
        ("inbox, product and version", f"/?product=Plugin07&version=1.3.0"),
        ("inbox, search a name", f"/?q=voice7"),
        ("inbox, search two words", f"/?q=plugin07+render"),
        ("inbox, search a SHA-256 prefix", f"/?q={big_sha[:10]}"),
        ("inbox, top 24 hours", f"/?sort=top24h"),
        ("inbox, top 30 days", f"/?sort=top30d"),
        ("inbox, first seen in 1.5.0", f"/?firstVersion=1.5.0"),
        ("product page", f"/product/Plugin00"),
        (f"group page ({args.crashes // 10:,} crashes)", f"/group/{big_id}"),
        (f"group page, crashes page {args.crashes // 10 // 100}", f"/group/{big_id}?page={args.crashes // 10 // 100}"),
        ("group page (2 crashes)", f"/group/{small_id}"),
        ("API groups, first page", f"/api/groups"),
        ("API groups, search and top 7 days", f"/api/groups?q=render&sort=top7d"),
        (f"API groups, page {last_page}", f"/api/groups?page={last_page}"),
        ("API one group, first page", f"/api/groups/{big_id}"),
        (f"API one group, page {args.crashes // 10 // 100}", f"/api/groups/{big_id}?page={args.crashes // 10 // 100}"),
    ]
    rows = []
    for label, path in cases:
        median, size = measure(receiver, path, args.runs)
        rows.append((backend, label, median, size, median / base))
        to_floor = f"{median / floor:.0f}x" if floor else ""
        print(f"| {backend} | {label} | {median * 1000:.0f} ms | {size:,} B | {median / base:.0f}x | {to_floor} |",
              flush=True)
    print(f"| {backend} | (404 page, the baseline) | {base * 1000:.1f} ms | | 1x | |", flush=True)
    if floor:
        print(f"| {backend} | (plain SQLite query, the floor) | {floor * 1000:.2f} ms | | | 1x |", flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("CRASHREPORTER_BUILD", str(REPO / "build" / "native")))
    parser.add_argument("--crashes", type=int, default=100_000)
    parser.add_argument("--groups", type=int, default=1_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    build = Path(args.build)
    rh.RECEIVER = str(build / "bin" / "crashreporter-receiver")
    tool = str(build / "bin" / "receiver_add_crashes")
    print("| index | page | median time | bytes | ratio to a 404 | ratio to a plain query |")
    print("|---|---|---|---|---|---|")
    rows = []
    with rh.Receiver(extra={"processors": 0}) as receiver:
        rows += run("SQLite", receiver, tool, str(receiver.storage), args)
    if not args.no_postgres:
        folder = tempfile.mkdtemp(prefix="crpg-", dir="/tmp")
        script = REPO / "scripts" / "test-postgres.sh"
        uri = subprocess.run(["bash", str(script), "uri", folder], capture_output=True, text=True).stdout.strip()
        started = subprocess.run(["bash", str(script), "start", folder], capture_output=True, text=True)
        if started.returncode != 0:
            print(f"PostgreSQL skipped: {started.stderr.strip()[-300:]}")
        else:
            try:
                with rh.Receiver(extra={"processors": 0, "database": uri}) as receiver:
                    rows += run("PostgreSQL", receiver, tool, uri, args)
            finally:
                subprocess.run(["bash", str(script), "stop", folder], capture_output=True)
    over = [row for row in rows if row[2] >= 0.5 or row[3] > 1_000_000]
    print("every page under 0.5 s and 1 MB" if not over else f"over the targets: {over}")


if __name__ == "__main__":
    main()
