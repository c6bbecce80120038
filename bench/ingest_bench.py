"""Ingest speed of the receiver, side by side with nginx storing the same
request bodies to files; not a test.

nginx runs with client_body_in_file_only on: each body is written to a file
under its client_body_temp_path, then the request goes on without its body to
a location in the same nginx that answers 200. The receiver does more per
upload (form and ZIP checks, SHA-256, fsync of the dump and its folder, an
SQLite commit), so the figure that matters is the ratio.

The receiver runs with "processors": 0: processing a stored crash is a job
that scales apart (crashreporter-processor --config), and this measures
receiving and storing only.

Every upload is a distinct minidump in a stored ZIP inside the upload form, as
the program sends it: the program's ledger sends a dump once, so a dump the
receiver has already stored (which it keeps without a second copy) is not what
it mostly sees. The uploads differ in eight bytes after the real minidump and
share the rest of their padding, so the client composes each one without
copying or hashing megabytes. Both servers get the same sequence of bodies.
For each size and concurrency both servers take uploads for the same time in
turns, over a few rounds of this one run (first one, then the other, so that
drift on a shared machine favours neither); the table gives the median uploads
per second, the median of the rounds' receiver / nginx, and each round's.

It also gives each server's CPU time per upload (user and system, all of its
threads and processes, median over the rounds). The client runs on the same
machine, so on a small one a server that spends more CPU per upload leaves
less for the client and for itself, flushes or no flushes.

The receiver flushes each dump file, and the folder and the index once for
each batch of uploads ready together (about 1.9 flushes per upload at 200 KiB
and 8 clients); nginx flushes none. Where each fsync is a device flush (ext4
without a journal, as on some VMs), the disk's flush rate bounds the
receiver's at 200 KiB, and the ratio there moves with the disk (and with
nginx's own rate) more than with anything in the receiver.

ingest_floor_bench.py splits the 200 KiB, 8-client gap between the server
layer and storing, with a bare server beside these two.

Usage: python3 bench/ingest_bench.py [--receiver PATH] [--seconds S] [--rounds N]
"""

import argparse
import http.client
import io
import itertools
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))
import receiver_harness as rh  # noqa: E402

KiB = 1024
MiB = 1024 * KiB


free_port = rh.free_port


class DistinctUploads:
    """Upload forms of `size` bytes of dump, each a new dump: the real minidump,
    an eight-byte serial number, then padding shared by all of them. A form is
    sent as pieces, the shared padding among them, so the client neither copies
    nor hashes it per upload. The stored entry's CRC comes from the padding's
    CRC as a function of the CRC before it, which is affine over GF(2): its
    value at 0 and at each of the 32 bits, learnt once."""

    def __init__(self, size):
        self.minidump = rh.dump_bytes("minidump2.dmp")
        self.padding = os.urandom(max(0, size - len(self.minidump) - 8))
        at_zero = zlib.crc32(self.padding, 0)
        self.padding_crc_at_zero = at_zero
        self.padding_crc_bits = [zlib.crc32(self.padding, 1 << bit) ^ at_zero for bit in range(32)]
        self.serials = itertools.count()
        self.content_type = rh.form_body(b"")[1]

    def crc_after_padding(self, crc_before):
        crc = self.padding_crc_at_zero
        for bit in range(32):
            if crc_before >> bit & 1:
                crc ^= self.padding_crc_bits[bit]
        return crc

    def next(self):
        """(pieces, total length) of a new upload form."""
        serial = next(self.serials)
        name = f"Host.exe.{serial}.dmp".encode()
        unique = self.minidump + struct.pack("<Q", serial)
        size = len(unique) + len(self.padding)
        crc = self.crc_after_padding(zlib.crc32(unique))
        local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, size, size, len(name), 0) + name
        central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, size, size,
                              len(name), 0, 0, 0, 0, 0, 0) + name
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + size, 0)
        # The form around a ZIP of a marked size, cut where the ZIP goes.
        marker = b"\0ZIP\0"
        form = rh.form_body(marker)[0]
        before, after = form.split(marker)
        pieces = [before + local + unique, self.padding, central + end + after]
        return pieces, sum(len(piece) for piece in pieces)

    def check(self):
        """One upload read back by zipfile, which checks the entry's CRC."""
        pieces, _ = self.next()
        body = b"".join(pieces)
        start = body.index(b"PK\3\4")
        archive = zipfile.ZipFile(io.BytesIO(body[start:body.rindex(b"\r\n--")]))
        if archive.testzip() is not None:
            raise RuntimeError("the bench composed a ZIP with a wrong CRC")


def takes_connections(port, attempts=200):
    """Whether a server on 127.0.0.1:port takes connections within a few seconds."""
    for _ in range(attempts):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


class NginxProcess:
    """An nginx run in the foreground from a configuration written to `folder`,
    ready once its port (self.port) takes connections."""

    def launch(self, folder, config_name, config, error_log):
        (folder / config_name).write_text(config)
        self.process = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(folder / config_name)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not takes_connections(self.port):
            raise RuntimeError("nginx did not start: " + (folder / error_log).read_text())

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        self.process.wait(30)


class Nginx(NginxProcess):
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.inner = free_port()
        (folder / "bodies").mkdir()
        config = f"""
worker_processes 2;
{"user root;" if os.geteuid() == 0 else ""}
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}/bodies;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{self.port} backlog=1024;
    client_max_body_size 64m;
    client_body_in_file_only on;
    client_body_buffer_size 128k;
    location / {{
      proxy_pass http://127.0.0.1:{self.inner};
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }}
  }}
  server {{
    listen 127.0.0.1:{self.inner};
    location / {{ return 200 '{{"status":"success"}}'; }}
  }}
}}
"""
        self.launch(folder, "nginx.conf", config, "error.log")


def post(port, pieces, length, content_type):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request("POST", "/api/crash", body=pieces,
                           headers={"Content-Type": content_type, "Content-Length": str(length),
                                    "X-API-Key": "key-reverb-1"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def cpu_seconds(pid):
    """User and system CPU time of a process and its children that are still
    running (nginx's workers), from /proc."""
    total = 0
    for process in [pid] + children(pid):
        try:
            fields = Path(f"/proc/{process}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def children(pid):
    """The children of every thread of `pid`. A thread that ends while it is
    looked at (the receiver's connection threads come and go) has none left."""
    found = []
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return found
    for task in tasks:
        try:
            found += [int(child) for child in (task / "children").read_text().split()]
        except OSError:
            continue
    return found


def rate(port, uploads, concurrency, seconds, server_pid=None):
    """Uploads answered 200 per second, `concurrency` clients posting new
    uploads from `uploads` (DistinctUploads) for `seconds`; with `server_pid`,
    also the server's CPU seconds per upload."""
    deadline = time.monotonic() + seconds
    counts = [0] * concurrency
    failures = []

    def client(slot):
        while time.monotonic() < deadline:
            pieces, length = uploads.next()
            status = post(port, pieces, length, uploads.content_type)
            if status != 200:
                failures.append(status)
                return
            counts[slot] += 1

    start = time.monotonic()
    cpu_before = cpu_seconds(server_pid) if server_pid else 0
    threads = [threading.Thread(target=client, args=(slot,)) for slot in range(concurrency)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    if failures:
        raise RuntimeError(f"uploads failed: {failures[:5]}")
    if server_pid:
        return sum(counts) / elapsed, (cpu_seconds(server_pid) - cpu_before) / max(sum(counts), 1)
    return sum(counts) / elapsed


def empty_bodies(folder):
    """Keeps the disk from filling over the run. Emptied, not removed: on ext4
    without a journal, a new file's inode is sought past every inode of its
    block group freed in the last minute (five while the freed inode's table
    block is not yet written), which would slow whichever server runs next. For
    the same reason, run the bench away from large removals on its file system
    (the test suite's cleanup, say): they cost both servers alike per upload,
    and so flatter the ratio."""
    for stored in folder.iterdir():
        os.truncate(stored, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver", default=rh.RECEIVER)
    parser.add_argument("--seconds", type=float, default=3.0, help="each server's time in each round")
    # A round's ratio moves with this machine's flush latency and nginx's own
    # rate (±0.1 at 200 KiB); five rounds give a median that holds between runs.
    parser.add_argument("--rounds", type=int, default=5)
    arguments, _ = parser.parse_known_args()
    rh.RECEIVER = arguments.receiver

    work = Path(tempfile.mkdtemp(prefix="ingest-bench-"))
    nginx = Nginx(work)
    # Receive-and-store only: no processing jobs beside the server.
    receiver = rh.Receiver(max_upload=64 * MiB, extra={"processors": 0}).__enter__()
    servers = {"receiver": (receiver.port, receiver.process.pid), "nginx": (nginx.port, nginx.process.pid)}
    try:
        print("Ingest: uploads answered per second, the receiver against nginx storing the bodies to files")
        print('The receiver runs with "processors": 0 (receive and store only; processing scales apart)')
        print(f"Each cell: {arguments.rounds} rounds of {arguments.seconds:g} s per server, the two taking turns "
              "(first one, then the other); medians, and the median of the rounds' ratios")
        print("rx ms, nginx ms: each server's CPU time (user and system) per upload, median over the rounds")
        print(f"{'size':>8} {'clients':>7} {'receiver/s':>11} {'nginx/s':>9} {'ratio':>6} "
              f"{'rx ms':>6} {'nginx ms':>8}  rounds' ratios")
        for size in (200 * KiB, 20 * MiB):
            uploads = DistinctUploads(size)
            uploads.check()
            for concurrency in (1, 8, 32):
                rates = {"receiver": [], "nginx": []}
                cpu = {"receiver": [], "nginx": []}
                for round_number in range(arguments.rounds):
                    # Turns alternate, so that drift on a shared machine favours neither.
                    order = ("receiver", "nginx") if round_number % 2 == 0 else ("nginx", "receiver")
                    for name in order:
                        port, pid = servers[name]
                        per_second, cpu_per_upload = rate(port, uploads, concurrency, arguments.seconds, server_pid=pid)
                        rates[name].append(per_second)
                        cpu[name].append(cpu_per_upload)
                        empty_bodies(work / "bodies")
                ratios = [ours / theirs for ours, theirs in zip(rates["receiver"], rates["nginx"])]
                label = f"{size // KiB} KiB" if size < MiB else f"{size // MiB} MiB"
                print(f"{label:>8} {concurrency:>7} {statistics.median(rates['receiver']):>11.1f} "
                      f"{statistics.median(rates['nginx']):>9.1f} {statistics.median(ratios):>6.2f} "
                      f"{statistics.median(cpu['receiver']) * 1000:>6.2f} {statistics.median(cpu['nginx']) * 1000:>8.2f}  "
                      + " ".join(f"{ratio:.2f}" for ratio in ratios), flush=True)
    finally:
        receiver.__exit__(None, None, None)
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
