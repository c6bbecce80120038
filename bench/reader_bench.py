"""Uploads while people read the inbox: the median time of an upload (one
client, each dump new) over an index of 100,000 crashes, alone and with four
clients looping on the inbox's top-30-days order (/?sort=top30d). Reads must
not hold up arrivals: target, with readers at most 1.5x the median without,
on SQLite and on PostgreSQL. With --before, the same for another build (an
older receiver) beside it, measured in the same run.

Usage: python3 bench/reader_bench.py [--build DIR] [--before DIR] [--crashes N] [--uploads N] [--no-postgres]
"""

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))
sys.path.insert(0, str(REPO / "bench"))
import groups_bench  # noqa: E402
import receiver_harness as rh  # noqa: E402

READERS = 4


def upload_times(receiver, count, first):
    """Seconds per upload, each a dump the index has not seen."""
    times = []
    for number in range(first, first + count):
        dump = rh.minidump_with_module("reverb.dll", offset=0x1000 + number)
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.1234.dmp", dump)]))
        started = time.perf_counter()
        status, answer = receiver.upload(body, content_type)
        times.append(time.perf_counter() - started)
        if status != 200:
            raise SystemExit(f"upload {number}: {status} {answer}")
    return times


def read_loop(port, stop, reads):
    """One reader: the top order's page again and again, until told to stop."""
    receiver = rh.Receiver.__new__(rh.Receiver)
    receiver.port = port
    while not stop.is_set():
        status, _, body = receiver.request("GET", "/?sort=top30d", headers=rh.BEARER, timeout=120)
        if status != 200:
            raise SystemExit(f"/?sort=top30d: {status} {body[:200]!r}")
        with reads.get_lock():
            reads.value += 1


def measure(receiver, uploads):
    """Median upload time without readers, then with READERS looping on the top order; pages read."""
    quiet = statistics.median(upload_times(receiver, uploads, 0))
    # Readers in processes of their own, so that the client's own lock on
    # Python objects never makes an upload wait for a reader.
    stop = multiprocessing.Event()
    reads = multiprocessing.Value("i", 0)
    readers = [multiprocessing.Process(target=read_loop, args=(receiver.port, stop, reads)) for _ in range(READERS)]
    for reader in readers:
        reader.start()
    time.sleep(0.5)  # every reader inside its loop
    busy = statistics.median(upload_times(receiver, uploads, uploads))
    stop.set()
    for reader in readers:
        reader.join()
    return quiet, busy, reads.value


def run(label, build, backend, uri, args):
    rh.RECEIVER = str(Path(build) / "bin" / "crashreporter-receiver")
    extra = {"processors": 0}
    if uri:
        extra["database"] = uri
    with rh.Receiver(extra=extra) as receiver:
        groups_bench.fill(str(Path(build) / "bin" / "receiver_add_crashes"), uri or str(receiver.storage),
                          args.crashes, args.groups)
        quiet, busy, reads = measure(receiver, args.uploads)
    print(f"| {backend} | {label} | {quiet * 1000:.1f} ms | {busy * 1000:.1f} ms | {busy / quiet:.2f}x | {reads} |",
          flush=True)
    return busy / quiet


def with_postgres(body):
    folder = tempfile.mkdtemp(prefix="crpg-", dir="/tmp")
    script = REPO / "scripts" / "test-postgres.sh"
    environment = dict(os.environ, TEST_POSTGRES_DURABLE="1")  # every commit flushed, as a real server
    uri = subprocess.run(["bash", str(script), "uri", folder], capture_output=True, text=True).stdout.strip()
    started = subprocess.run(["bash", str(script), "start", folder], capture_output=True, text=True, env=environment)
    if started.returncode != 0:
        print(f"PostgreSQL skipped: {started.stderr.strip()[-300:]}")
        return
    try:
        body(uri)
    finally:
        subprocess.run(["bash", str(script), "stop", folder], capture_output=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("CRASHREPORTER_BUILD", str(REPO / "build" / "native")))
    parser.add_argument("--before", help="another build to measure beside it")
    parser.add_argument("--crashes", type=int, default=100_000)
    parser.add_argument("--groups", type=int, default=1_000)
    parser.add_argument("--uploads", type=int, default=100)
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    builds = [("this build", args.build)] + ([("before", args.before)] if args.before else [])
    print(f"| index | build | upload p50 alone | with {READERS} readers | ratio | pages read |")
    print("|---|---|---|---|---|---|")
    ratios = []
    for label, build in builds:
        ratios.append(("SQLite", label, run(label, build, "SQLite", None, args)))
    if not args.no_postgres:
        def on_postgres(uri):
            for number, (label, build) in enumerate(builds):
                database = f"reader_bench_{number}"
                subprocess.run(["psql", uri, "-qc", f"CREATE DATABASE {database}"], check=True, capture_output=True)
                ratios.append(("PostgreSQL", label, run(label, build, "PostgreSQL",
                                                         uri.replace("/postgres?", f"/{database}?"), args)))
        with_postgres(on_postgres)
    over = [ratio for ratio in ratios if ratio[1] == "this build" and ratio[2] > 1.5]
    print("uploads with readers within 1.5x of uploads alone" if not over else f"over the target: {over}")


if __name__ == "__main__":
    main()
