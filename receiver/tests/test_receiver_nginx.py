"""The shipped receiver/deploy/nginx.conf in front of the real receiver, with
Debian's nginx started by the test and a self-signed certificate made here.

Only what must change to run it in a temporary folder is substituted, each
substitution checked to hit exactly the lines it is meant for: the listen
address and port, the certificate paths, the upstream (the one receiver on a
loopback port), the pid, log and temporary paths, and the worker account (root
when the test runs as root, so the workers can read the temporary folder;
removed otherwise, where nginx ignores it anyway). The timeouts, size limits
and per-address limits are tested as shipped: the attackers connect from
127.0.0.2 and the honest clients from 127.0.0.1, two addresses as on the
internet, so the per-address limits throttle the attack and not the test."""

import asyncio
import http.client
import json
import os
import re
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

import receiver_harness as rh

sys.path.insert(0, str(rh.REPO / "tests" / "e2e"))
import harness  # noqa: E402

SHIPPED = rh.REPO / "receiver" / "deploy" / "nginx.conf"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
MIB = 1024 * 1024
ATTACKER = "127.0.0.2"
SLOW_CONNECTIONS = 1000
SYMBOLS_TOOL = os.environ.get("CRASHREPORTER_SYMBOLS") or str(rh.REPO / "build" / "native" / "bin" / "crashreporter-symbols")
PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or rh.REPO / "build" / "crash_plugin")
SYMBOLS_TOKEN = "symbols-token-0123456789"

# One honest upload over TLS in a process of its own, so that the attack's
# event loop in this process cannot slow it; prints the seconds it took.
HONEST_UPLOAD = r"""
import http.client, ssl, sys, time, json
port, ca, body_file, content_type = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
body = open(body_file, "rb").read()
context = ssl.create_default_context(cafile=ca)
start = time.monotonic()
connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
connection.request("POST", "/api/crash", body=body, headers={"Content-Type": content_type, "X-API-Key": "key-reverb-1"})
response = connection.getresponse()
answer = response.read()
elapsed = time.monotonic() - start
print(json.dumps({"status": response.status, "answer": answer.decode(), "seconds": elapsed}))
"""


@unittest.skipUnless(Path(rh.RECEIVER).is_file() and Path(NGINX).is_file(), "needs the receiver and Debian's nginx")
class BehindNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        cls.folder = Path(tempfile.mkdtemp(prefix="crashreporter-nginx-"))
        cls.cert, cls.key = cls.folder / "cert.pem", cls.folder / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(cls.key), "-out", str(cls.cert), "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True)
        # maxUploadBytes as the shipped client_max_body_size says: 256 MiB.
        cls.receiver = rh.Receiver(max_upload=256 * MIB, extra={"symbolsToken": SYMBOLS_TOKEN}).__enter__()
        cls.port = rh.free_port()
        config = rh.nginx_conf_on_loopback(SHIPPED.read_text(), cls.port, cls.cert, cls.key)
        # One receiver, as on one machine: its line, and the second one deleted.
        config = rh.substitute(config, r"^(\s*)server 127\.0\.0\.1:8480( [^;#]*)?;.*$",
                               rf"\1server 127.0.0.1:{cls.receiver.port}\2;", 1)
        config = rh.substitute(config, r"^\s*server 127\.0\.0\.1:8481( [^;#]*)?;.*$", "", 1)
        config = rh.substitute(config, r"^pid .*$", f"pid {cls.folder}/nginx.pid;", 1)
        config = rh.substitute(config, r"/var/log/nginx/", f"{cls.folder}/", 2)
        config = rh.substitute(config, r"/var/lib/nginx/", f"{cls.folder}/", 5)
        cls.config = cls.folder / "nginx.conf"
        cls.config.write_text(config)
        cls.nginx_log = open(cls.folder / "nginx-stderr.log", "wb")
        cls.nginx = subprocess.Popen([NGINX, "-c", str(cls.config), "-p", str(cls.folder), "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=cls.nginx_log)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.nginx.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("nginx did not start: " + (cls.folder / "nginx-stderr.log").read_text() +
                                         (cls.folder / "crashreporter-error.log").read_text())
                time.sleep(0.05)
        cls.context = ssl.create_default_context(cafile=str(cls.cert))

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(timeout=30)
        cls.nginx_log.close()
        cls.receiver.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def https(self, method, path, body=None, headers=None):
        """One request through nginx: (status, headers, body)."""
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=60)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def receiver_posts(self):
        return self.receiver.log().count("POST /api/crash")

    def honest_upload(self, body_file, content_type):
        done = subprocess.run([sys.executable, "-c", HONEST_UPLOAD, str(self.port), str(self.cert), str(body_file),
                               content_type], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual((result["status"], result["answer"]), (200, '{"status":"success"}'))
        return result["seconds"]

    def test_bodies_over_the_limit_are_refused_by_nginx_before_the_receiver_sees_them(self):
        cases = [
            # (request head, status)
            (f"POST /api/crash HTTP/1.1\r\nHost: localhost\r\nX-API-Key: key-reverb-1\r\n"
             f"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: {256 * MIB + 1}\r\n\r\n", 413),
            (f"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {64 * 1024}\r\n\r\n", 413),
            ("GET / HTTP/1.1\r\nHost: localhost\r\n" + "X-Flood: " + "a" * 9000 + "\r\n\r\n", 400),
        ]
        for head, status in cases:
            with self.subTest(head=head[:40], status=status):
                before = self.receiver_posts(), self.receiver.log().count("\n")
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw, \
                        self.context.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(head.encode() + b"\0" * 65536)
                    answer = tls.recv(4096)
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:80])
                time.sleep(0.2)
                self.assertEqual((self.receiver_posts(), self.receiver.log().count("\n")), before)

    @unittest.skipUnless(Path(SYMBOLS_TOOL).is_file() and (PLUGIN / "1.0").is_dir(), "needs the symbols tool and the test plug-in")
    def test_symbol_files_are_uploaded_through_it_by_the_tool(self):
        files = sorted(p for p in (PLUGIN / "1.0").iterdir() if p.suffix.lower() in (".dll", ".pdb"))
        # Larger than what nginx takes for the pages: the symbols' own location must take them.
        self.assertGreater(max(p.stat().st_size for p in files), 16 * 1024)
        url = f"https://127.0.0.1:{self.port}"
        for round_ in ("first", "again"):
            with self.subTest(round_):
                done = subprocess.run([SYMBOLS_TOOL, "--url", url, "--token", SYMBOLS_TOKEN, str(PLUGIN / "1.0")],
                                      capture_output=True, text=True, timeout=120, env=dict(os.environ, SSL_CERT_FILE=str(self.cert)))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        stored = {p.name: p.read_bytes() for p in (self.receiver.storage / "symbols").rglob("*") if p.is_file()}
        self.assertEqual(stored, {p.name: p.read_bytes() for p in files})

    def test_the_access_log_holds_no_page_token(self):
        paths = [f"/?token={rh.PAGE_TOKEN}", f"/api/groups?token={rh.PAGE_TOKEN}&page=1",
                 f"/crash/{'0' * 64}?product=x&token={rh.PAGE_TOKEN}"]
        for path in paths:
            self.https("GET", path, headers={"Referer": f"https://127.0.0.1:{self.port}{path}"})
        access_log = self.folder / "crashreporter-access.log"
        # nginx writes a request's line once it has ended: wait for all three.
        logged = [re.compile(" " + re.escape(p.split("?")[0]) + "[ ?]") for p in paths]
        log = rh.wait_for(lambda: (lambda text: text if all(r.search(text) for r in logged) else None)(
            access_log.read_text(errors="replace")), 30, lambda: "the requests in nginx's access log")
        self.assertNotIn(rh.PAGE_TOKEN, log)
        # A token in a query is not read: the API answers 401.
        self.assertIn('"GET /api/groups HTTP/1.1" 401', log)

    def test_the_fixed_form_is_taken_through_it_on_its_own_port(self):
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.77.dmp", rh.dump_bytes("windows.dmp"))]))
        status, _, answer = self.https("POST", "/api/crash", body, {"Content-Type": content_type, "X-API-Key": "key-reverb-1"})
        self.assertEqual(status, 200, answer)
        digest = rh.sha256(rh.dump_bytes("windows.dmp"))

        def group_id():
            status, _, answer = self.https("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            self.assertEqual(status, 200, answer)
            return json.loads(answer)["groupId"]

        group = rh.wait_for(group_id, 90, lambda: "the crash's group")
        # A triager signs in through nginx, as a browser does from the sign-in page.
        origin = {"Origin": f"https://127.0.0.1:{self.port}"}
        self.receiver.add_user("tessa", "triager", "a-long-password-for-tessa")
        status, _, page = self.https("GET", "/sign-in?next=%2F")
        self.assertEqual(status, 200)
        fields = dict(re.findall(r'<input type="hidden" name="([^"]+)" value="([^"]*)">', page.decode()))
        fields.update({"user": "tessa", "password": "a-long-password-for-tessa"})
        status, headers, answer = self.https("POST", "/sign-in", urllib.parse.urlencode(fields).encode(),
                                             {"Content-Type": "application/x-www-form-urlencoded", **origin})
        self.assertEqual(status, 303, answer)
        session = {"Cookie": headers["Set-Cookie"].split(";")[0]}
        status, _, page = self.https("GET", f"/group/{group}", headers=session)
        self.assertEqual(status, 200)
        page = page.decode()
        form_html = re.search(r'<form id="fixed-form".*?</form>', page, re.S).group(0)
        action = re.search(r'action="([^"]+)"', form_html).group(1).replace("&amp;", "&")
        anti_forgery = re.search(r'name="antiForgery" value="([^"]*)"', form_html).group(1)
        form = urllib.parse.urlencode({"version": "9.9", "antiForgery": anti_forgery}).encode()
        # As a browser sends it from the page: its Origin names nginx's port, which is not 443.
        status, headers, answer = self.https("POST", action, form, {
            "Content-Type": "application/x-www-form-urlencoded", **origin, **session})
        self.assertEqual(status, 303, answer)
        status, _, answer = self.https("GET", f"/api/groups/{group}", headers=rh.BEARER)
        self.assertEqual(json.loads(answer)["group"]["fixedIn"], "9.9", answer)

    def test_the_native_program_uploads_over_tls_checking_the_certificate(self):
        program = harness.current_program()
        box = program.new_sandbox()
        url = f"https://127.0.0.1:{self.port}/api/crash"
        box.register("a.json", "test_app", "com.x.app", url, api_key="key-1")
        original = rh.dump_bytes("minidump2.dmp")
        box.add_dump(0, "Host.exe.100.dmp")
        # Without the test certificate among the trusted ones the program refuses the server.
        untrusted = harness.run_program(program)
        self.assertEqual(untrusted.returncode, 0, untrusted.stderr)
        self.assertNotIn(rh.sha256(original) + ".dmp", self.receiver.stored())
        # Trusted through the environment libcurl reads: the dump arrives.
        trusted = harness.run_program(program, env={"CURL_CA_BUNDLE": str(self.cert), "SSL_CERT_FILE": str(self.cert)})
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.assertEqual(self.receiver.stored().get(rh.sha256(original) + ".dmp"), original)
        self.assertEqual(self.receiver.rows()[rh.sha256(original)]["product"], "app")

    def test_slow_connections_and_a_header_flood_do_not_delay_an_honest_upload(self):
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.9.dmp", rh.dump_bytes("windows.dmp"))]))
        body_file = self.folder / "honest-body"
        body_file.write_bytes(body)
        quiet = [self.honest_upload(body_file, content_type) for _ in range(3)]
        posts_before = self.receiver_posts()

        attack = Attack(self.port, self.context)
        attack.start()
        try:
            self.assertTrue(attack.established.wait(120), f"only {attack.slow_open} slow connections opened")
            under_attack = [self.honest_upload(body_file, content_type) for _ in range(3)]
            counts = attack.counts()
        finally:
            attack.stop()
        print(f"\nhonest upload: {statistics.median(quiet):.3f} s quiet, {max(under_attack):.3f} s at most under "
              f"attack; attack: {counts}")
        self.assertLessEqual(max(under_attack), statistics.median(quiet) + 2.0)
        self.assertGreaterEqual(counts["slow header connections held"], SLOW_CONNECTIONS)
        self.assertGreater(counts["floods answered 400"], 0)
        self.assertGreater(counts["slow bodies refused 429"], 0)
        # Nothing of the attack reached the receiver: its only uploads are the honest ones.
        self.assertEqual(self.receiver_posts(), posts_before + len(under_attack))


class Attack:
    """In a thread of its own: SLOW_CONNECTIONS connections from ATTACKER that send
    a request head one byte a second (reconnecting when nginx closes them), 40
    that send a valid head and then a body one byte a second, and, once the
    slow heads are all open, four that flood header lines as fast as they can."""

    def __init__(self, port, context):
        self.port, self.context = port, context
        self.stopping = threading.Event()
        self.established = threading.Event()
        self.slow_open = 0
        self.slow_seen = 0
        self.floods_cut = 0
        self.slow_bodies_refused = 0
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(60)

    def counts(self):
        return {"slow header connections held": self.slow_seen, "floods answered 400": self.floods_cut,
                "slow bodies refused 429": self.slow_bodies_refused}

    async def connect(self):
        return await asyncio.open_connection("127.0.0.1", self.port, ssl=self.context, server_hostname="localhost",
                                             local_addr=(ATTACKER, 0))

    async def run(self):
        gate = asyncio.Semaphore(50)  # handshakes in flight at once
        tasks = [asyncio.create_task(self.slow_header(gate)) for _ in range(SLOW_CONNECTIONS)]
        tasks += [asyncio.create_task(self.slow_body(gate)) for _ in range(40)]
        # nginx closes a slow head after its 10 s header timeout, so holding them
        # all takes 100 handshakes a second from this one thread: the floods,
        # which share it, join once they are held.
        while not self.stopping.is_set() and not self.established.is_set():
            await asyncio.sleep(0.1)
        tasks += [asyncio.create_task(self.flood()) for _ in range(4)]
        while not self.stopping.is_set():
            await asyncio.sleep(0.1)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def slow_header(self, gate):
        while not self.stopping.is_set():
            writer = None
            try:
                async with gate:
                    reader, writer = await self.connect()
                writer.write(b"POST /api/crash HTTP/1.1\r\nHost: localhost\r\n")
                await writer.drain()
                self.slow_open += 1
                self.slow_seen = max(self.slow_seen, self.slow_open)
                if self.slow_open >= SLOW_CONNECTIONS:
                    self.established.set()
                while not self.stopping.is_set():
                    await asyncio.sleep(1)
                    writer.write(b"X")
                    await writer.drain()
                    if reader.at_eof():
                        break
            except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
                await asyncio.sleep(0.2)
            finally:
                if writer is not None:
                    self.slow_open -= 1
                    writer.close()

    async def flood(self):
        line = b"X-Flood: " + b"a" * 40 + b"\r\n"
        block = line * 1500
        while not self.stopping.is_set():
            writer = None
            try:
                reader, writer = await self.connect()
                writer.write(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
                reading = asyncio.create_task(reader.read(200))
                while not reading.done() and not self.stopping.is_set():
                    writer.write(block)
                    await writer.drain()
                answer = await reading
                if answer.startswith(b"HTTP/1.1 400 "):
                    self.floods_cut += 1
            except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
                await asyncio.sleep(0.05)
            finally:
                if writer is not None:
                    writer.close()

    async def slow_body(self, gate):
        writer = None
        try:
            async with gate:
                reader, writer = await self.connect()
            writer.write(b"POST /api/crash HTTP/1.1\r\nHost: localhost\r\nX-API-Key: key-reverb-1\r\n"
                         b"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 1000000\r\n\r\n")
            await writer.drain()
            while not self.stopping.is_set():
                try:
                    answer = await asyncio.wait_for(reader.read(200), 1.0)
                except asyncio.TimeoutError:
                    writer.write(b"-")  # still held: one more body byte
                    await writer.drain()
                    continue
                if answer.startswith(b"HTTP/1.1 429 "):
                    self.slow_bodies_refused += 1
                return
        except (OSError, ssl.SSLError):
            pass
        finally:
            if writer is not None:
                writer.close()


if __name__ == "__main__":
    unittest.main()
