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

Each upload is a distinct minidump in a stored ZIP inside the upload form, as
the program sends it. For each size and concurrency both servers take uploads
for the same time, one after the other in this one run; the table gives
uploads per second and receiver / nginx.

Usage: python3 bench/ingest_bench.py [--receiver PATH] [--seconds S]
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))
import receiver_harness as rh  # noqa: E402

KiB = 1024
MiB = 1024 * KiB


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def bodies(size, count):
    base = rh.dump_bytes("minidump2.dmp")
    forms = []
    for index in range(count):
        dump = base + os.urandom(max(0, size - len(base)))
        forms.append(rh.form_body(rh.zip_archive([(f"Host.exe.{index}.dmp", dump)])))
    return forms


class NginxProcess:
    """An nginx run in the foreground from a configuration written to `folder`,
    ready once its port (self.port) takes connections."""

    def launch(self, folder, config_name, config, error_log):
        (folder / config_name).write_text(config)
        self.process = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(folder / config_name)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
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


def post(port, body, content_type):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request("POST", "/api/crash", body=body,
                           headers={"Content-Type": content_type, "X-API-Key": "key-reverb-1"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def rate(port, forms, concurrency, seconds):
    """Uploads answered 200 per second, `concurrency` clients posting for `seconds`."""
    deadline = time.monotonic() + seconds
    counts = [0] * concurrency
    failures = []

    def client(slot):
        index = slot
        while time.monotonic() < deadline:
            body, content_type = forms[index % len(forms)]
            index += concurrency
            status = post(port, body, content_type)
            if status != 200:
                failures.append(status)
                return
            counts[slot] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(slot,)) for slot in range(concurrency)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    if failures:
        raise RuntimeError(f"uploads failed: {failures[:5]}")
    return sum(counts) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver", default=rh.RECEIVER)
    parser.add_argument("--seconds", type=float, default=4.0)
    arguments, _ = parser.parse_known_args()
    rh.RECEIVER = arguments.receiver

    work = Path(tempfile.mkdtemp(prefix="ingest-bench-"))
    nginx = Nginx(work)
    # Receive-and-store only: no processing jobs beside the server.
    receiver = rh.Receiver(max_upload=64 * MiB, extra={"processors": 0}).__enter__()
    try:
        print("Ingest: uploads answered per second, the receiver against nginx storing the bodies to files")
        print('The receiver runs with "processors": 0 (receive and store only; processing scales apart)')
        print(f"{'size':>8} {'clients':>7} {'receiver/s':>11} {'nginx/s':>9} {'ratio':>6}")
        for size, distinct in ((200 * KiB, 256), (20 * MiB, 12)):
            forms = bodies(size, distinct)
            for concurrency in (1, 8, 32):
                ours = rate(receiver.port, forms, concurrency, arguments.seconds)
                theirs = rate(nginx.port, forms, concurrency, arguments.seconds)
                label = f"{size // KiB} KiB" if size < MiB else f"{size // MiB} MiB"
                print(f"{label:>8} {concurrency:>7} {ours:>11.1f} {theirs:>9.1f} {ours / theirs:>6.2f}", flush=True)
                # Keep the disks of both from filling over the run.
                for stored in (work / "bodies").iterdir():
                    stored.unlink()
    finally:
        receiver.__exit__(None, None, None)
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
