"""What each layer of the several-machines set-up costs, on this one machine;
not a test. Uploads answered per second of 200 KiB dumps at 32 clients at
once, one after the other in this one run, for:

- one receiver on SQLite (the one-machine set-up);
- one receiver on PostgreSQL;
- two receivers on PostgreSQL and one storage folder, behind nginx with an
  upstream of both (least_conn, bodies buffered before they go on, as in
  receiver/deploy/nginx.conf; plain HTTP here, as for the others: TLS is the
  front's cost whatever stands behind it);
- nginx alone storing the same request bodies to files (ingest_bench.py's),
  the practical limit of "receive and store" on this machine.

The ratios to nginx alone are the figures that matter. PostgreSQL is a server
of this run's own (scripts/test-postgres.sh with TEST_POSTGRES_DURABLE=1, so
that every commit is flushed, as SQLite's are); every receiver runs with
"processors": 0 (receiving and storing only) and the default pool of 4
connections. On two cores, two receivers share the cores with nginx,
PostgreSQL and the clients: they will not double the rate.

Usage: python3 bench/cluster_bench.py [--receiver PATH] [--seconds S]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "receiver" / "tests"))
sys.path.insert(0, str(REPO / "bench"))
import receiver_harness as rh  # noqa: E402
from ingest_bench import KiB, MiB, DistinctUploads, Nginx, NginxProcess, rate  # noqa: E402
from test_receiver_postgres import psql, with_database  # noqa: E402

TEST_POSTGRES = REPO / "scripts" / "test-postgres.sh"
CONCURRENCY = 32


class Front(NginxProcess):
    """nginx in front of receivers, with the shipped file's proxy settings."""

    def __init__(self, folder, ports):
        self.folder = folder
        self.port = rh.free_port()
        servers = "\n".join(f"    server 127.0.0.1:{port} max_fails=1 fail_timeout=10s;" for port in ports)
        config = f"""
worker_processes auto;
{"user root;" if os.geteuid() == 0 else ""}
daemon off;
pid {folder}/front.pid;
error_log {folder}/front-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {folder}/front-bodies;
  proxy_temp_path {folder}/front-proxy;
  fastcgi_temp_path {folder}/front-fastcgi;
  uwsgi_temp_path {folder}/front-uwsgi;
  scgi_temp_path {folder}/front-scgi;
  upstream crashreporter_receiver {{
    least_conn;
{servers}
  }}
  server {{
    listen 127.0.0.1:{self.port} backlog=1024;
    client_max_body_size 64m;
    client_body_buffer_size 256k;
    proxy_request_buffering on;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_read_timeout 60s;
    location / {{ proxy_pass http://crashreporter_receiver; }}
  }}
}}
"""
        self.launch(folder, "front.conf", config, "front-error.log")


class Postgres:
    def __init__(self):
        self.folder = Path("/tmp") / f"crashreporter-pgb-{uuid.uuid4().hex[:8]}"
        env = dict(os.environ, TEST_POSTGRES_DURABLE="1")
        subprocess.run(["bash", str(TEST_POSTGRES), "start", str(self.folder)], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        self.server = subprocess.run(["bash", str(TEST_POSTGRES), "uri", str(self.folder)], check=True,
                                     capture_output=True, text=True).stdout.strip()
        self.made = 0

    def new_database(self):
        self.made += 1
        name = f"bench_{self.made}"
        psql(self.server, f"CREATE DATABASE {name}")
        return with_database(self.server, name)

    def stop(self):
        subprocess.run(["bash", str(TEST_POSTGRES), "stop", str(self.folder)], check=False)


def receivers(count, extra):
    started = []
    for _ in range(count):
        started.append(rh.Receiver(max_upload=64 * MiB, extra=dict(extra, processors=0)).__enter__())
    return started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--receiver", default=rh.RECEIVER)
    parser.add_argument("--seconds", type=float, default=6.0)
    arguments, _ = parser.parse_known_args()
    rh.RECEIVER = arguments.receiver

    work = Path(tempfile.mkdtemp(prefix="cluster-bench-"))
    uploads = DistinctUploads(200 * KiB)
    postgres = Postgres()
    results = []
    try:
        # One receiver on SQLite.
        (single,) = receivers(1, {})
        try:
            results.append(("1 receiver, SQLite", rate(single.port, uploads, CONCURRENCY, arguments.seconds)))
        finally:
            single.__exit__(None, None, None)
        # One receiver on PostgreSQL.
        (single,) = receivers(1, {"database": postgres.new_database()})
        try:
            results.append(("1 receiver, PostgreSQL", rate(single.port, uploads, CONCURRENCY, arguments.seconds)))
        finally:
            single.__exit__(None, None, None)
        # Two receivers on PostgreSQL and one folder, behind nginx.
        shared = work / "shared-storage"
        pair = receivers(2, {"database": postgres.new_database(), "storage": str(shared)})
        front = Front(work, [receiver.port for receiver in pair])
        try:
            results.append(("2 receivers, PostgreSQL, behind nginx",
                            rate(front.port, uploads, CONCURRENCY, arguments.seconds)))
        finally:
            front.stop()
            for receiver in pair:
                receiver.__exit__(None, None, None)
        # nginx alone, storing the bodies to files.
        alone = Nginx(work)
        try:
            results.append(("nginx alone, bodies to files", rate(alone.port, uploads, CONCURRENCY, arguments.seconds)))
        finally:
            alone.stop()
    finally:
        postgres.stop()
        shutil.rmtree(work, ignore_errors=True)

    limit = results[-1][1]
    print(f"Uploads answered per second, 200 KiB dumps, {CONCURRENCY} clients, {arguments.seconds:g} s each")
    print(f"{'set-up':<40} {'uploads/s':>10} {'/ nginx alone':>14}")
    for label, value in results:
        print(f"{label:<40} {value:>10.1f} {value / limit:>14.2f}")


if __name__ == "__main__":
    main()
