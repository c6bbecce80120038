"""Several machines' worth on one: two receivers and two processor services
(crashreporter-processor --config) on one PostgreSQL and one storage folder,
behind the shipped receiver/deploy/nginx.conf with an upstream of both. The
uploads come from Python clients and from the native program, as in the field;
the rows are read back with psql, the files with hashlib.

The PostgreSQL server is this suite's own (scripts/test-postgres.sh in a
temporary folder): it is stopped for 10 s in the middle of a load, which would
disturb the suites that share the server ctest starts for them.

nginx.conf is rendered as test_receiver_nginx renders it (temporary paths, a
self-signed certificate, a loopback port), with both upstream lines pointing at
the two receivers. Its per-address limits are raised in this copy only: every
client here connects from 127.0.0.1, where in the field 300 uploads come from
300 machines. test_receiver_nginx tests those limits as shipped.

The dumps: 100 and more distinct real minidumps, each made from one of eight
Windows dumps of tests/testdata/minidumps (SOURCES below) with its header's
TimeDateStamp (MINIDUMP_HEADER, offset 20) set to a time of its own. Nothing
else changes, so every one is the same valid minidump, as if the crash had
happened at another second, and the native program finds its plug-in in it as
in the original."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import receiver_harness as rh
from test_receiver_postgres import psql, with_database

sys.path.insert(0, str(rh.REPO / "tests" / "e2e"))
import harness  # noqa: E402

PROCESSOR = os.environ.get("CRASHREPORTER_PROCESSOR") or str(Path(rh.RECEIVER).parent / "crashreporter-processor")
NATIVE = Path(os.environ.get("CRASHREPORTER_BUILD") or rh.REPO / "build" / "native") / "bin" / "crashreporter"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
TEST_POSTGRES = rh.REPO / "scripts" / "test-postgres.sh"
SHIPPED_NGINX = rh.REPO / "receiver" / "deploy" / "nginx.conf"

# (source dump, the registration "name" found in its module list, the product
# the program sends: the last part of the pluginID).
SOURCES = [
    ("minidump2.dmp", "test_app", "testapp"),
    ("null_read_av.dmp", "crashme", "crashme"),
    ("read_av_non_null.dmp", "crashme", "crashme"),
    ("write_av_non_canonical.dmp", "crash.exe", "crashexe"),
    ("invalid-parameter.dmp", "CrashTest", "crashtest"),
    ("tiny-exe-fastfail.dmp", "tiny", "tiny"),
    ("tiny-exe-with-cet-xsave-x86.dmp", "tiny", "tiny"),
    ("sentry-desktop-crash-reporter_minidump.dmp", "sentry_example", "sentry"),
]
PRODUCTS = {product: f"key-{product}" for _, _, product in SOURCES}
REGISTRATIONS = sorted({(name, product) for _, name, product in SOURCES})
# The processing lease (twice the job's 60 s wall-time limit, and a second).
LEASE_MS = 121_000


class Dump:
    """Dump number n: its bytes, file name, product, and the form Python sends."""

    def __init__(self, number):
        source, _, self.product = SOURCES[number % len(SOURCES)]
        data = bytearray(rh.dump_bytes(source))
        stamp = struct.unpack_from("<I", data, 20)[0]
        struct.pack_into("<I", data, 20, (stamp + 1 + number // len(SOURCES)) & 0xFFFFFFFF)
        self.number, self.data, self.sha256 = number, bytes(data), rh.sha256(bytes(data))
        self.name = f"Host.exe.{number}.dmp"
        fields = [("product", self.product), ("platform", "win"), ("version", "1.0.0"),
                  ("osVersion", "Windows 10.0.19045")]
        self.body, self.content_type = rh.form_body(rh.zip_archive([(self.name, self.data)], zipfile.ZIP_DEFLATED),
                                                    fields=fields, file_name=f"Host.exe.{number}.zip")
        self.key = PRODUCTS[self.product]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(f"waited {timeout} s for {what}")


def children(pid):
    """The processes a process started that are still running (from /proc)."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += (task / "children").read_text().split()
        except OSError:
            pass
    return found


def process_state(pid):
    """The state letter of /proc/PID/stat (R, S, T, Z...); "" when it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def kill_while_running_a_job(processor):
    """SIGKILL while the processor's job runs (its walker child alive), so that
    the job is left to its lease. It is stopped (SIGSTOP) before the look at its
    children, so that it cannot finish the job between the look and the kill."""
    pid = processor.process.pid
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        os.kill(pid, signal.SIGSTOP)
        wait_for(lambda: process_state(pid) == "T", 10, "the processor to stop")
        if any(process_state(child) not in ("", "Z", "X") for child in children(pid)):
            processor.kill()
            return
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.02)
    raise AssertionError("the processor ran no job in 30 s")


class Processor:
    """One crashreporter-processor --config process."""

    def __init__(self, config_path, folder, name):
        self.config_path, self.folder, self.name = config_path, folder, name
        self.process, self.runs = None, 0

    def start(self):
        self.runs += 1
        self.log_path = self.folder / f"{self.name}-{self.runs}.log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([PROCESSOR, "--config", str(self.config_path)],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        return self

    def log(self):
        return self.log_path.read_text(errors="replace")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(30)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(60)
        return self.process.returncode


class Client:
    """Python uploads, straight to one receiver or through nginx over TLS."""

    def __init__(self, cluster):
        self.cluster = cluster

    def direct(self, receiver, dump):
        try:
            return receiver.upload(dump.body, dump.content_type, api_key=dump.key)[0]
        except (OSError, http.client.HTTPException) as error:
            return f"no answer: {error!r}"

    def through_nginx(self, dump, timeout=30):
        connection = http.client.HTTPSConnection("127.0.0.1", self.cluster.nginx_port, timeout=timeout,
                                                 context=self.cluster.tls)
        try:
            connection.request("POST", "/api/crash", body=dump.body,
                               headers={"Content-Type": dump.content_type, "X-API-Key": dump.key})
            response = connection.getresponse()
            response.read()
            return response.status
        except (OSError, http.client.HTTPException) as error:
            return f"no answer: {error!r}"
        finally:
            connection.close()


class NativeRuns:
    """The native program in sandboxes of its own, each with some of the dumps
    and a registration for every plug-in, posting to nginx over TLS."""

    def __init__(self, cluster, dumps, sandboxes):
        self.cluster = cluster
        self.boxes = []
        for index in range(sandboxes):
            program = harness.NativeProgram(NATIVE.parent.parent)
            box = program.new_sandbox()
            for name, product in REGISTRATIONS:
                box.register(f"{product}.json", name, f"com.x.{product}", f"https://127.0.0.1:{cluster.nginx_port}/api/crash",
                             api_key=PRODUCTS[product])
            mine = dumps[index::sandboxes]
            for dump in mine:
                box.add_dump(0, dump.name, source=dump.data)
            self.boxes.append((program, box, mine))

    def run_all(self):
        """Runs every sandbox's program at once; the results, in sandbox order."""
        env = {"CURL_CA_BUNDLE": str(self.cluster.cert), "SSL_CERT_FILE": str(self.cluster.cert)}
        with ThreadPoolExecutor(len(self.boxes)) as pool:
            return list(pool.map(lambda entry: harness.run_program(entry[0], env=env, timeout=300), self.boxes))

    def sent(self):
        """The dumps the program was answered success for: in its ledger."""
        done = []
        for _, box, mine in self.boxes:
            ledger = box.read_ledger() or b""
            done += [dump for dump in mine if f"|{dump.name}|".encode() in ledger]
        return done

    def all(self):
        return [dump for _, _, mine in self.boxes for dump in mine]


@unittest.skipUnless(Path(rh.RECEIVER).is_file() and Path(PROCESSOR).is_file() and NATIVE.is_file()
                     and Path(NGINX).is_file(), "needs the receiver, the processor, the native program and nginx")
class Cluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="crashreporter-cluster-"))
        # Short, for the server's socket path; open to the server's account.
        cls.pg_folder = Path("/tmp") / f"crashreporter-pgc-{uuid.uuid4().hex[:8]}"
        started = subprocess.run(["bash", str(TEST_POSTGRES), "start", str(cls.pg_folder)], capture_output=True,
                                 text=True, timeout=120)
        if started.returncode != 0:
            raise AssertionError("PostgreSQL did not start: " + started.stderr)
        server = subprocess.run(["bash", str(TEST_POSTGRES), "uri", str(cls.pg_folder)], capture_output=True,
                                text=True, check=True).stdout.strip()
        psql(server, "CREATE DATABASE crashes")
        cls.uri = with_database(server, "crashes")

        cls.storage = cls.folder / "storage"
        # Two hundred uploads start at once from this one machine's address.
        config = {"database": cls.uri, "storage": str(cls.storage), "processors": 0, "maxConnectionsPerAddress": 1000}
        cls.receivers = [rh.Receiver(extra=dict(config, listen=f"127.0.0.1:{rh.free_port()}"), products=PRODUCTS)
                         for _ in range(2)]
        for receiver in cls.receivers:
            receiver.start()
        cls.processors = [Processor(cls.receivers[0].config_path, cls.folder, f"processor-{i}").start()
                          for i in range(2)]
        cls.start_nginx()
        cls.client = Client(cls)

    @classmethod
    def start_nginx(cls):
        cls.cert, key = cls.folder / "cert.pem", cls.folder / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(key), "-out", str(cls.cert), "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True)
        cls.nginx_port = rh.free_port()
        first, second = (receiver.port for receiver in cls.receivers)
        config = rh.nginx_conf_on_loopback(SHIPPED_NGINX.read_text(), cls.nginx_port, cls.cert, key)
        config = rh.substitute(config, r"^(\s*)server 127\.0\.0\.1:8480( [^;#]*)?;.*$",
                               rf"\1server 127.0.0.1:{first}\2;", 1)
        config = rh.substitute(config, r"^(\s*)server 127\.0\.0\.1:8481( [^;#]*)?;.*$",
                               rf"\1server 127.0.0.1:{second}\2;", 1)
        config = rh.substitute(config, r"^pid .*$", f"pid {cls.folder}/nginx.pid;", 1)
        config = rh.substitute(config, r"/var/log/nginx/", f"{cls.folder}/", 2)
        config = rh.substitute(config, r"/var/lib/nginx/", f"{cls.folder}/", 5)
        # All clients share 127.0.0.1 here (see the module's note).
        config = rh.substitute(config, r"rate=\d+r/s;", "rate=100000r/s;", 2)
        config = rh.substitute(config, r"^(\s*)limit_conn crashreporter_connections \d+;", r"\1limit_conn crashreporter_connections 4096;", 1)
        (cls.folder / "nginx.conf").write_text(config)
        cls.nginx_log = open(cls.folder / "nginx-stderr.log", "wb")
        cls.nginx = subprocess.Popen([NGINX, "-c", str(cls.folder / "nginx.conf"), "-p", str(cls.folder),
                                      "-g", "daemon off;"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=cls.nginx_log)
        cls.tls = ssl.create_default_context(cafile=str(cls.cert))

        def answering():
            try:
                socket.create_connection(("127.0.0.1", cls.nginx_port), timeout=1).close()
                return True
            except OSError:
                if cls.nginx.poll() is not None:
                    raise AssertionError("nginx ended: " + (cls.folder / "nginx-stderr.log").read_text())
                return False

        wait_for(answering, 20, "nginx")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "nginx", None):
            cls.nginx.terminate()
            cls.nginx.wait(30)
            cls.nginx_log.close()
        for processor in getattr(cls, "processors", []):
            if processor.process.poll() is None:
                processor.process.kill()
                processor.process.wait()
        for receiver in getattr(cls, "receivers", []):
            receiver.__exit__(None, None, None)
        subprocess.run(["bash", str(TEST_POSTGRES), "stop", str(cls.pg_folder)], capture_output=True, timeout=120)
        shutil.rmtree(cls.folder, ignore_errors=True)

    # What the database and the folder hold.
    def rows(self):
        lines = psql(self.uri, "SELECT sha256 || '|' || arrivals || '|' || processing_state || '|' || "
                               "processing_attempts || '|' || product FROM crashes")
        rows = {}
        for line in lines:
            sha, arrivals, state, attempts, product = line.split("|")
            rows[sha] = {"arrivals": int(arrivals), "state": state, "attempts": int(attempts), "product": product}
        return rows

    def stored(self):
        return {p.name: p for p in (self.storage / "dumps").iterdir()}

    def wait_until_processed(self, timeout=120):
        def finished():
            return not psql(self.uri, "SELECT 1 FROM crashes WHERE processing_state NOT IN ('done', 'failed') LIMIT 1")

        wait_for(finished, timeout, "every job to end")

    def assert_every_row_has_its_file(self):
        stored = self.stored()
        for sha in self.rows():
            self.assertIn(sha + ".dmp", stored)

    def assert_each_crash_counted_in_one_group(self, total_crashes, total_arrivals):
        """Every crash has a group, and each group's counters are exactly its crashes' (the
        three arrivals of a dump through different receivers land in one group, once)."""
        self.assertEqual(psql(self.uri, "SELECT COUNT(*) FROM crashes WHERE group_id IS NULL"), ["0"])
        from_crashes = psql(self.uri, "SELECT group_id || '|' || COUNT(*) || '|' || SUM(arrivals) FROM crashes "
                                      "GROUP BY group_id ORDER BY group_id")
        from_groups = psql(self.uri, "SELECT id || '|' || crashes || '|' || arrivals FROM crash_groups "
                                     "WHERE crashes > 0 ORDER BY id")
        self.assertEqual(from_groups, from_crashes)
        self.assertEqual(sum(int(line.split("|")[1]) for line in from_groups), total_crashes)
        self.assertEqual(sum(int(line.split("|")[2]) for line in from_groups), total_arrivals)
        answers = [receiver.request("GET", f"/api/groups", headers=rh.BEARER) for receiver in self.receivers]
        self.assertEqual([answer[0] for answer in answers], [200, 200])
        self.assertEqual(answers[0][2], answers[1][2])

    def test_4_a_group_page_from_one_receiver_is_marked_fixed_through_the_other(self):
        """The form's anti-forgery secret lives in the shared folder, so a page drawn
        by one receiver can be posted to the other, as nginx may route it."""
        first, second = self.receivers
        dump = Dump(900)
        self.assertEqual(self.client.direct(first, dump), 200)
        status, _, body = first.request("GET", f"/api/crash/{dump.sha256}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        group_id = json.loads(body)["groupId"]
        status, _, page = first.request("GET", f"/group/{group_id}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        value = re.search(rb'name="antiForgery" value="([0-9a-f]+)"', page).group(1).decode()
        form = urllib.parse.urlencode({"version": "9.9", "antiForgery": value}).encode()
        # Users and sessions are in the shared index: one signed in at the first is signed in at the second.
        first.add_user("tessa", "triager", "tessa's long password")
        session = first.session("tessa", "tessa's long password")
        status, _, _ = second.request("POST", f"/group/{group_id}/fixed", form,
                                      {"Content-Type": "application/x-www-form-urlencoded",
                                       "Origin": f"http://127.0.0.1:{second.port}", **session})
        self.assertEqual(status, 303)
        status, _, body = first.request("GET", f"/api/groups/{group_id}", headers=rh.BEARER)
        self.assertEqual(json.loads(body)["group"]["fixedIn"], "9.9")

    def both_serve_the_same(self, dumps):
        """The inbox and each crash's API answer, from either receiver."""
        inbox = [receiver.request("GET", f"/", headers=rh.BEARER) for receiver in self.receivers]
        self.assertEqual([answer[0] for answer in inbox], [200, 200])
        self.assertEqual(inbox[0][2], inbox[1][2])
        for dump in dumps:
            for path in (f"/api/crash/{dump.sha256}", f"/crash/{dump.sha256}"):
                answers = [receiver.request("GET", f"{path}", headers=rh.BEARER) for receiver in self.receivers]
                self.assertEqual([answer[0] for answer in answers], [200, 200], path)
                self.assertEqual(answers[0][2], answers[1][2], path)

    def test_1_three_hundred_uploads_of_a_hundred_dumps_through_both_receivers(self):
        dumps = [Dump(n) for n in range(100)]
        native = NativeRuns(self, dumps, sandboxes=4)
        first, second = self.receivers
        statuses = {}
        barrier = threading.Barrier(201)

        def python_upload(receiver, dump, which):
            barrier.wait(60)
            statuses[(dump.number, which)] = self.client.direct(receiver, dump)

        threads = [threading.Thread(target=python_upload, args=(receiver, dump, which))
                   for dump in dumps for which, receiver in enumerate(self.receivers)]
        for thread in threads:
            thread.start()
        barrier.wait(60)
        results = native.run_all()
        for thread in threads:
            thread.join(120)
        self.assertEqual(set(statuses.values()), {200}, statuses)
        for result in results:
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(native.sent(), native.all())

        stored = self.stored()
        self.assertEqual(set(stored), {dump.sha256 + ".dmp" for dump in dumps})
        for dump in dumps:
            self.assertEqual(stored[dump.sha256 + ".dmp"].read_bytes(), dump.data)
        self.assertEqual(rh.leftover_files(self.storage / "tmp", receivers=2), [])
        rows = self.rows()
        self.assertEqual({sha: row["arrivals"] for sha, row in rows.items()}, {dump.sha256: 3 for dump in dumps})
        self.assertEqual({sha: row["product"] for sha, row in rows.items()},
                         {dump.sha256: dump.product for dump in dumps})
        # Every job ran once: claimed once (attempts counts claims) and done.
        self.wait_until_processed()
        self.assertEqual({(row["state"], row["attempts"]) for row in self.rows().values()}, {("done", 1)})
        self.assert_each_crash_counted_in_one_group(total_crashes=100, total_arrivals=300)
        self.both_serve_the_same(dumps)
        # Both receivers took uploads through nginx.
        for receiver in self.receivers:
            receiver.wait_for_log("POST /api/crash 200", count=101)


    def test_2_a_receiver_and_a_processor_killed_mid_load(self):
        dumps = [Dump(n) for n in range(100, 200)]
        native = NativeRuns(self, dumps[:40], sandboxes=4)
        victim, survivor = self.receivers
        # The rest from Python: each once straight to the receiver that will be
        # killed and once through nginx, twelve at a time.
        sends = [(dump, route) for dump in dumps[40:] for route in ("victim", "nginx")]
        outcomes = []
        killed = threading.Event()

        def send(entry):
            dump, route = entry
            status = self.client.direct(victim, dump) if route == "victim" else self.client.through_nginx(dump)
            outcomes.append((dump, route, status))
            if not killed.is_set() and sum(1 for *_, status in outcomes if status == 200) >= 30:
                killed.set()
                victim.kill()
                kill_while_running_a_job(self.processors[0])

        with ThreadPoolExecutor(12) as pool:
            running = pool.map(send, sends)
            results = native.run_all()
            list(running)
        self.assertTrue(killed.is_set())
        refused = [(dump, route, status) for dump, route, status in outcomes if status != 200]
        self.assertTrue(refused, "the kill came after the last upload")
        for dump, route, status in refused:
            # No answer at all, or nginx's 502 for an upload the receiver took and did not answer.
            self.assertTrue(status == 502 or str(status).startswith("no answer"), (route, status))
        for result in results:
            self.assertEqual(result.returncode, 0, result.stderr)

        # Every upload answered with success is there, with its row.
        answered = [dump for dump, _, status in outcomes if status == 200] + native.sent()
        stored, rows = self.stored(), self.rows()
        for dump in answered:
            self.assertEqual(stored[dump.sha256 + ".dmp"].read_bytes(), dump.data)
            self.assertGreaterEqual(rows[dump.sha256]["arrivals"], answered.count(dump))
        # The refused ones succeed when sent again: through nginx, to the receiver left.
        for dump, _, _ in refused:
            self.assertEqual(self.client.through_nginx(dump), 200)
        resent = native.run_all()
        for result in resent:
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(native.sent(), native.all())
        rows = self.rows()
        for dump in dumps:
            self.assertGreaterEqual(rows[dump.sha256]["arrivals"], 1)
        self.assert_every_row_has_its_file()

        # The killed receiver starts again (as systemd does) and serves the same.
        victim.start()
        self.assertIn("0 stored dumps without a row were given one", victim.log())
        # The processor left: it empties the queue, but for the job the killed one
        # held, which waits for its lease. Stopped, it leaves no job running of its own.
        wait_for(lambda: not psql(self.uri, "SELECT 1 FROM crashes WHERE processing_state = 'pending' LIMIT 1"),
                 120, "the queue to empty")
        self.assertEqual(self.processors[1].stop(), 0)
        orphaned = psql(self.uri, "SELECT sha256 FROM crashes WHERE processing_state = 'running'")
        self.assertEqual(len(orphaned), 1)
        print(f"\nkilled mid-load: {len(refused)} Python uploads refused, "
              "the job the killed processor held waited for its lease")
        # As if its lease had run out (LEASE_MS after the claim), then both processors run again.
        psql(self.uri, f"UPDATE crashes SET processing_lease_ms = processing_lease_ms - {LEASE_MS} "
                       "WHERE processing_state = 'running'")
        for processor in self.processors:
            processor.start()
        self.wait_until_processed()
        attempts = {sha: (row["state"], row["attempts"]) for sha, row in self.rows().items()}
        self.assertEqual(attempts, {sha: ("done", 2 if sha in orphaned else 1) for sha in attempts})
        self.both_serve_the_same(dumps[::10])

    def test_3_the_database_stopped_for_ten_seconds_mid_load(self):
        numbers = iter(range(200, 100_000))
        lock = threading.Lock()
        outcomes = []  # (dump, route, status, when)
        stopping = threading.Event()
        routes = [lambda dump: self.client.direct(self.receivers[0], dump),
                  lambda dump: self.client.direct(self.receivers[1], dump),
                  self.client.through_nginx]

        def uploader(route):
            while not stopping.is_set():
                with lock:
                    dump = Dump(next(numbers))
                status = route(dump)
                outcomes.append((dump, route, status, time.monotonic()))
                time.sleep(0.3)

        # One uploader per route, a few uploads a second each: every upload is
        # a job for the processors afterwards.
        threads = [threading.Thread(target=uploader, args=(route,)) for route in routes]
        for thread in threads:
            thread.start()
        try:
            time.sleep(2)
            subprocess.run(["bash", str(TEST_POSTGRES), "halt", str(self.pg_folder)], check=True, timeout=60)
            time.sleep(10)
            subprocess.run(["bash", str(TEST_POSTGRES), "resume", str(self.pg_folder)], check=True, timeout=60)
            back = time.monotonic()
            time.sleep(4)
        finally:
            stopping.set()
            for thread in threads:
                thread.join(60)

        statuses = [status for _, _, status, _ in outcomes]
        self.assertLessEqual(set(statuses), {200, 503}, statuses)
        self.assertGreater(statuses.count(503), 0)
        # Recovered by themselves: the same processes answer success again.
        self.assertTrue(any(status == 200 and when > back for _, _, status, when in outcomes))
        for receiver in self.receivers:
            self.assertIsNone(receiver.process.poll())
        # Never success without a row.
        rows, stored = self.rows(), self.stored()
        for dump, _, status, _ in outcomes:
            if status == 200:
                self.assertIn(dump.sha256, rows)
                self.assertIn(dump.sha256 + ".dmp", stored)
        # The refused ones, sent again, are taken.
        for dump, route, status, _ in outcomes:
            if status == 503:
                self.assertEqual(route(dump), 200)
        rows = self.rows()
        for dump, _, _, _ in outcomes:
            self.assertGreaterEqual(rows[dump.sha256]["arrivals"], 1)
        self.assert_every_row_has_its_file()
        print(f"\ndatabase stopped: {statuses.count(200)} uploads taken, {statuses.count(503)} answered 503")
        # Each job once: a processor whose answer could not be written while the
        # database was away wrote it when it came back, within its lease.
        self.wait_until_processed(timeout=150)
        self.assertEqual({(row["state"], row["attempts"]) for sha, row in self.rows().items()
                          if sha in {dump.sha256 for dump, *_ in outcomes}}, {("done", 1)})


if __name__ == "__main__":
    unittest.main()
