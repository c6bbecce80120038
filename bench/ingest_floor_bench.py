"""Where the receiver's ingest gap to nginx comes from; not a test.

One cell of ingest_bench.py (200 KiB uploads from 8 clients by default), with
two more servers beside the receiver and nginx, all four taking turns in each
round of one run:

  floor, discard   ingest_floor_server: a bare epoll server that reads in
                   128 KiB pieces, hashes each body with SHA-256, writes it to
                   a file and deletes it at the answer (nginx's work, plus the
                   hash)
  floor, durable   the same bare server with the receiver's own durable half:
                   the file's fsync and its link under dumps/, then one fsync
                   of dumps/ beside the real SQLite index's group commit, and
                   only then the answer

The first says what the receiver's HTTP, form and ZIP layer costs against a
server layer as lean as nginx's. The second says how near nginx any server can
come here that answers only once the dump and its row are on disk: with each
client waiting for its answer, every upload waits for those flushes, and
nginx's bodies never reach the device at all.

Usage: python3 bench/ingest_floor_bench.py [--receiver PATH] [--floor PATH]   (both from build/native)
           [--size-kib N] [--clients N] [--seconds S] [--rounds N]
"""

import argparse
import shutil
import statistics
import subprocess
import tempfile
from pathlib import Path

import ingest_bench as ingest
from ingest_bench import KiB, MiB, rh


class FloorServer:
    def __init__(self, program, mode, folder):
        folder.mkdir()
        self.folder = folder
        self.port = rh.free_port()
        self.process = subprocess.Popen([program, str(self.port), mode, str(folder)])
        if not ingest.takes_connections(self.port):
            raise RuntimeError(f"ingest_floor_server ({mode}) did not start")

    def stop(self):
        self.process.kill()
        self.process.wait(30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver", default=rh.RECEIVER)
    parser.add_argument("--floor", default=str(rh.REPO / "build" / "native" / "bin" / "ingest_floor_server"),
                        help="ingest_floor_server (the native preset builds it beside the receiver)")
    parser.add_argument("--size-kib", type=int, default=200)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=3.0, help="each server's time in each round")
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    rh.RECEIVER = arguments.receiver

    work = Path(tempfile.mkdtemp(prefix="ingest-floor-"))
    nginx = ingest.Nginx(work)
    receiver = rh.Receiver(max_upload=64 * MiB, extra={"processors": 0}).__enter__()
    discard = FloorServer(arguments.floor, "discard", work / "floor-discard")
    durable = FloorServer(arguments.floor, "durable", work / "floor-durable")
    servers = {
        "receiver": (receiver.port, receiver.process.pid),
        "nginx": (nginx.port, nginx.process.pid),
        "floor, discard": (discard.port, discard.process.pid),
        "floor, durable": (durable.port, durable.process.pid),
    }
    try:
        size = arguments.size_kib * KiB
        uploads = ingest.DistinctUploads(size)
        uploads.check()
        rates = {name: [] for name in servers}
        cpu = {name: [] for name in servers}
        names = list(servers)
        for round_number in range(arguments.rounds):
            # Each round starts with the next server, so that drift on a shared machine favours none.
            order = names[round_number % len(names):] + names[:round_number % len(names)]
            for name in order:
                port, pid = servers[name]
                per_second, cpu_per_upload = ingest.rate(port, uploads, arguments.clients, arguments.seconds,
                                                         server_pid=pid)
                rates[name].append(per_second)
                cpu[name].append(cpu_per_upload)
                ingest.empty_bodies(work / "bodies")
                ingest.empty_bodies(work / "floor-durable" / "dumps")
        print(f"Ingest floor: {arguments.size_kib} KiB uploads, {arguments.clients} clients, "
              f"{arguments.rounds} rounds of {arguments.seconds:g} s per server, the four taking turns")
        print("ratio: the median of the rounds' rate / nginx's rate in the same round; ms: CPU time per upload")
        print(f"{'server':>16} {'uploads/s':>10} {'ratio':>6} {'ms':>6}  rounds' ratios")
        for name in names:
            ratios = [ours / theirs for ours, theirs in zip(rates[name], rates["nginx"])]
            print(f"{name:>16} {statistics.median(rates[name]):>10.1f} {statistics.median(ratios):>6.2f} "
                  f"{statistics.median(cpu[name]) * 1000:>6.2f}  " + " ".join(f"{ratio:.2f}" for ratio in ratios),
                  flush=True)
    finally:
        durable.stop()
        discard.stop()
        receiver.__exit__(None, None, None)
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
