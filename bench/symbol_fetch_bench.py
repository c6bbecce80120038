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

The table gives the median times and their ratio to cached. No target: this is
a figure to report (it includes a second processing job by design).

Usage: symbol_fetch_bench.py [--runs N] [--crashes FOLDER]   (receiver from build/native)"""

import argparse
import json
import os
import shutil
import statistics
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
    try:
        for _ in range(options.runs):
            times["cached"].append(one_round(dump, None, cached=True))
            times["fetched"].append(one_round(dump, plain, cached=False))
            times["fetched (cabinet)"].append(one_round(dump, cabinets, cached=False))
    finally:
        plain.stop()
        cabinets.stop()
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)
    base = statistics.median(times["cached"])
    print(f"upload to walked through msvcrt.dll, median of {options.runs} (loopback symbol server)")
    print(f"{'case':<20} {'median ms':>10} {'x cached':>9}")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"{name:<20} {median * 1000:>10.1f} {median / base:>9.2f}")


if __name__ == "__main__":
    main()
