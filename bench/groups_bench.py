"""The crash-group pages and API over a big index: 100,000 crashes in 1,000
groups, a tenth of them in one group and scattered through the table (every
tenth row, not inserted together, which would flatter the layout) and through
time (arrival times are a fixed permutation of the insertion order, so that
the newest rows are not the last written), 20 versions following the time,
written through the index's own interface (receiver_add_crashes calls
CrashIndex::addCrashes), then the receiver's inbox (with search, the top
orders and the charts), the big group's page, the product page and the API,
each fetched several times over loopback: median time to the first byte (the
answer's head), median time to the last, and bytes. Beside each, the ratio to
the receiver's answer for a page that needs no query (its 404), and the ratio
to that page's floor: a plain SQL query for the same rows the page lists (the
groups of an inbox page, the group's crashes of a group page; not the counts
and charts around them), timed by Python's sqlite3 on the same file, or by
psql's \\timing on PostgreSQL (the query's round trip, without psql's start).
Targets: each under 0.5 s and at most 1 MB.

On SQLite, and on PostgreSQL when scripts/test-postgres.sh can start a
throw-away server (Debian's postgresql package).

Usage: python3 bench/groups_bench.py [--build DIR] [--crashes N] [--groups N] [--runs N] [--no-postgres]
The build folder (with crashreporter-receiver and receiver_add_crashes, the
native preset with tests) defaults to build/native.
"""

import argparse
import hashlib
import http.client
import json
import os
import re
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
    the other groups. 20 products, 20 versions, 5 OS versions, 60 days. A row's
    time is its place in a fixed permutation of the rows (i * 7919 mod count,
    7919 a prime not dividing count), so that time and table order differ, and
    every group's crashes, the big one's too, are spread over the 60 days; the
    version follows the time, as releases do."""
    for i in range(count):
        group = 0 if i % 10 == 0 else 1 + i % (groups - 1)
        product = f"Plugin{group % 20:02d}"
        moment = (i * 7919) % count
        received = now_ms - 60 * DAY_MS + (moment * 60 * DAY_MS) // count
        yield {"sha256": hashlib.sha256(f"bench-crash-{i}".encode()).hexdigest(), "product": product,
               "platform": "win", "version": f"1.{(moment * 20) // count}.0", "osVersion": f"Windows 10.0.1904{i % 5}",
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
    """Median seconds to the answer's head (the first byte) and to its end, and its bytes."""
    firsts, times, size = [], [], 0
    for _ in range(runs):
        connection = http.client.HTTPConnection("127.0.0.1", receiver.port, timeout=60)
        started = time.perf_counter()
        connection.request("GET", path, headers=rh.BEARER)
        response = connection.getresponse()
        firsts.append(time.perf_counter() - started)
        body = response.read()
        times.append(time.perf_counter() - started)
        connection.close()
        if response.status != 200 and not path.startswith("/no-such-page"):
            raise SystemExit(f"{path}: {response.status} {body[:300]!r}")
        size = len(body)
    return statistics.median(firsts), statistics.median(times), size


GROUPS_LISTED = "SELECT * FROM crash_groups WHERE crashes > 0 AND merged_into = 0"
NEWEST = " ORDER BY last_seen_ms DESC, id DESC LIMIT 100"


def top_groups(days):
    """The groups with the most crashes in the last `days` days, from the per-day counts."""
    return ("SELECT g.*, t.recent FROM crash_groups g JOIN (SELECT group_id, SUM(crashes) AS recent FROM group_days"
            f" WHERE day >= {{today}} - {days} GROUP BY group_id) t ON t.group_id = g.id"
            " WHERE g.crashes > 0 ORDER BY t.recent DESC, g.id DESC LIMIT 100")


def floor_queries(big_id, small_id, big_sha, last_page, crash_pages):
    """Per page, a plain query for the rows it lists (None: no floor)."""
    group_crashes = "SELECT * FROM crashes WHERE group_id = {} ORDER BY last_received_ms DESC LIMIT 100 OFFSET {}"
    return {
        "/": GROUPS_LISTED + NEWEST,
        f"/?page={last_page}": GROUPS_LISTED + NEWEST + f" OFFSET {(last_page - 1) * 100}",
        "/?state=new": GROUPS_LISTED + " AND first_seen_ms >= {now_ms} - 604800000" + NEWEST,
        "/?product=Plugin07&version=1.3.0": GROUPS_LISTED + " AND product = 'Plugin07' AND id IN"
        " (SELECT group_id FROM group_versions WHERE version = '1.3.0')" + NEWEST,
        "/?q=voice7": GROUPS_LISTED + " AND lower(signature) LIKE '%voice7%'" + NEWEST,
        "/?q=plugin07+render": GROUPS_LISTED + " AND lower(product || ' ' || signature) LIKE '%plugin07%'"
        " AND lower(signature) LIKE '%render%'" + NEWEST,
        f"/?q={big_sha[:10]}": GROUPS_LISTED + f" AND id IN (SELECT group_id FROM crashes WHERE sha256 >="
        f" '{big_sha[:10]}' AND sha256 < '{big_sha[:10]}g')" + NEWEST,
        "/?sort=top24h": top_groups(1),
        "/?sort=top30d": top_groups(30),
        "/?firstVersion=1.5.0": GROUPS_LISTED + " AND first_version = '1.5.0'" + NEWEST,
        "/product/Plugin00": GROUPS_LISTED + " AND product = 'Plugin00'" + NEWEST,
        f"/group/{big_id}": group_crashes.format(big_id, 0),
        f"/group/{big_id}?page={crash_pages}": group_crashes.format(big_id, (crash_pages - 1) * 100),
        f"/group/{small_id}": group_crashes.format(small_id, 0),
        "/api/groups": GROUPS_LISTED + NEWEST,
        "/api/groups?q=render&sort=top7d": top_groups(7).replace("WHERE g.crashes > 0",
                                                                  "WHERE g.crashes > 0 AND lower(g.signature) LIKE '%render%'"),
        f"/api/groups?page={last_page}": GROUPS_LISTED + NEWEST + f" OFFSET {(last_page - 1) * 100}",
        f"/api/groups/{big_id}": group_crashes.format(big_id, 0),
        f"/api/groups/{big_id}?page={crash_pages}": group_crashes.format(big_id, (crash_pages - 1) * 100),
    }


def sqlite_floor(storage, query, runs):
    """Median seconds of a plain query on the SQLite file, its rows fetched."""
    import sqlite3
    connection = sqlite3.connect(f"file:{storage / 'index.sqlite3'}?mode=ro", uri=True)
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        connection.execute(query).fetchall()
        times.append(time.perf_counter() - started)
    connection.close()
    return statistics.median(times)


def postgres_floor(uri, query, runs):
    """Median seconds of a plain query on PostgreSQL, as psql's \\timing gives each round trip."""
    arguments = ["psql", uri, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", "\\timing on"]
    for _ in range(runs):
        arguments += ["-c", query]
    done = subprocess.run(arguments, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"floor query failed: {done.stderr.strip()[-300:]}")
    times = [float(ms) / 1000 for ms in re.findall(r"^Time: ([0-9.]+) ms", done.stdout, re.MULTILINE)]
    return statistics.median(times)


def run(backend, receiver, tool, where, args):
    now_ms = int(time.time() * 1000)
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
    _, base, _ = measure(receiver, "/no-such-page", args.runs)
    crash_pages = args.crashes // 10 // 100
    floors = floor_queries(big_id, small_id, big_sha, last_page, crash_pages)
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
        first, median, size = measure(receiver, path, args.runs)
        rows.append((backend, label, median, size, median / base))
        query = floors.get(path)
        to_floor = ""
        if query:
            query = query.format(now_ms=now_ms, today=now_ms // DAY_MS)
            floor = (sqlite_floor(receiver.storage, query, args.runs) if backend == "SQLite"
                     else postgres_floor(where, query, args.runs))
            to_floor = f"{floor * 1000:.2f} ms | {median / floor:.1f}x"
        print(f"| {backend} | {label} | {first * 1000:.0f} ms | {median * 1000:.0f} ms | {size:,} B |"
              f" {median / base:.0f}x | {to_floor or ' | '} |", flush=True)
    print(f"| {backend} | (404 page, the baseline) | | {base * 1000:.1f} ms | | 1x | | |", flush=True)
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
    print("| index | page | first byte | last byte | bytes | ratio to a 404 | floor query | ratio to the floor |")
    print("|---|---|---|---|---|---|---|---|")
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
