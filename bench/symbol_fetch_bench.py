"""The first fetch from a symbol server against a store that already has the
file: the real receiver, a loopback symbol server (the one of the tests, over
Wine's system DLLs, plain or as cabinets), and the test plug-in's memcpy crash,
whose walk needs msvcrt.dll. Each round uploads the dump to a fresh receiver
and times the upload until the crash's API answer shows the walk through
msvcrt.dll's unwind data; side by side, per round:

  - cached: msvcrt.dll is in the store before the upload (one processing job);
  - fetched: the store lacks it; the job ends, the file is fetched, checked in
    a limited child, placed, and the crash processed again;
  - fetched (cabinet): the same from a server that only has the cabinet.

The floor, per fetching round and right after it: `curl` of the same files
from the same server (every path the receiver asked for in that round, the
cabinet server's 404 for the plain name included), one connection per file
as the receiver makes them. What a fetch costs over cached is set against it.

The table gives the median times, their ratio to cached, and for the fetches
the time over cached against the floor. No target: this is a figure to report
(it includes a second processing job by design).

Usage: symbol_fetch_bench.py [--runs N] [--crashes FOLDER]   (receiver from build/native)"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))
import receiver_harness as rh  # noqa: E402
import test_symbol_servers as servers  # noqa: E402


def walked_through_msvcrt(answer):
    return answer["state"] == "done" and "cfi" in [frame["trust"] for frame in answer["frames"][:2]]


def one_round(dump, server, cached):
    receiver = rh.Receiver(extra={"minFreeDiskBytes": 0, "symbolServers": [server.url()] if server else []})
    with receiver:
        if cached:
            identifier = servers.identifier_of("msvcrt.dll")
            target = receiver.storage / "symbols" / "msvcrt.dll" / identifier / "msvcrt.dll"
            target.parent.mkdir(parents=True)
            shutil.copyfile(servers.WINE_DLLS / "msvcrt.dll", target)
        started = time.monotonic()
        status, answer = receiver.upload(*rh.form_body(rh.zip_archive([("crash_host.exe.1.dmp", dump)])))
        assert status == 200, answer
        digest = rh.sha256(dump)
        deadline = started + 120
        while time.monotonic() < deadline:
            _, _, body = receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            if walked_through_msvcrt(json.loads(body)):
                return time.monotonic() - started
            time.sleep(0.005)
        raise AssertionError("the crash was not walked through msvcrt.dll: " + receiver.log())


def curl_floor(server, paths):
    """Seconds for curl to fetch `paths` from `server`, one process and connection each."""
    origin = f"http://127.0.0.1:{server.httpd.server_address[1]}"
    started = time.monotonic()
    for path in paths:
        subprocess.run(["curl", "-s", "-o", "/dev/null", origin + path], check=True)
    return time.monotonic() - started


def fetching_round(dump, server):
    """A fetching round, then curl of the files the receiver asked that server for."""
    before = len(server.fetched())
    seconds = one_round(dump, server, cached=False)
    return seconds, curl_floor(server, server.fetched()[before:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--crashes", default=str(REPO / "build" / "crash_plugin"))
    options = parser.parse_args()
    dump = (Path(options.crashes) / "dumps" / "memcpy-1.0.dmp").read_bytes()
    roots = [Path(rh.tempfile.mkdtemp(prefix="symbol-fetch-bench-")) for _ in range(2)]
    plain = servers.SymbolServer(servers.symbol_folder(roots[0]))
    cabinets = servers.SymbolServer(servers.symbol_folder(roots[1], cabinets=True))
    times = {"cached": [], "fetched": [], "fetched (cabinet)": []}
    floors = {"fetched": [], "fetched (cabinet)": []}
    try:
        for _ in range(options.runs):
            times["cached"].append(one_round(dump, None, cached=True))
            for name, server in (("fetched", plain), ("fetched (cabinet)", cabinets)):
                seconds, floor = fetching_round(dump, server)
                times[name].append(seconds)
                floors[name].append(floor)
    finally:
        plain.stop()
        cabinets.stop()
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)
    base = statistics.median(times["cached"])
    print(f"upload to walked through msvcrt.dll, median of {options.runs} (loopback symbol server)")
    print(f"{'case':<20} {'median ms':>10} {'x cached':>9} {'over cached ms':>15} {'curl floor ms':>14} {'x floor':>8}")
    for name, values in times.items():
        median = statistics.median(values)
        line = f"{name:<20} {median * 1000:>10.1f} {median / base:>9.2f}"
        if name in floors:
            floor = statistics.median(floors[name])
            line += f" {(median - base) * 1000:>15.1f} {floor * 1000:>14.1f} {(median - base) / floor:>8.1f}"
        print(line)


if __name__ == "__main__":
    main()
