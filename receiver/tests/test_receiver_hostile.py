"""The receiver against hostile clients, over raw sockets: request framing that
smuggles or never ends, header floods, clients that trickle their head or their
body, thousands of idle connections, and what every answer must carry.

Deadlines are set short in these receivers' configs (2 s for the head) so the
suite runs quickly; the defaults are in receiver/README.md."""

import asyncio
import json
import re
import resource
import socket
import threading
import time
import unittest
import urllib.error
import urllib.request
import zipfile

import receiver_harness as rh

HEAD_DEADLINE = 2


def post_head(length=None, chunked=False, extra=""):
    head = ("POST /api/crash HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: key-reverb-1\r\n"
            f"Content-Type: multipart/form-data; boundary={rh.BOUNDARY}\r\n")
    if length is not None:
        head += f"Content-Length: {length}\r\n"
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
    return (head + extra + "\r\n").encode()


def answer_of(raw):
    """(status, JSON body or None) of a raw HTTP answer."""
    found = re.match(rb"HTTP/1\.[01] (\d{3}) ", raw)
    if not found:
        return None, None
    body = raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else b""
    try:
        return int(found.group(1)), json.loads(body)
    except ValueError:
        return int(found.group(1)), None


def send_until_refused(port, head, pieces, read_timeout=30):
    """Sends the head and then pieces from a generator while reading; returns
    (the answer, bytes of body sent before the receiver stopped taking them)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=read_timeout)
    sent = [0]

    def send():
        try:
            sock.sendall(head)
            for piece in pieces:
                sock.sendall(piece)
                sent[0] += len(piece)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    answer = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            answer += piece
    except OSError:
        pass
    sender.join(60)
    sock.close()
    return answer, sent[0]


def resident_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def good_upload(index=0):
    dump = rh.dump_bytes("minidump2.dmp") + b"hostile-%04d" % index
    return rh.form_body(rh.zip_archive([(f"Host.exe.{index}.dmp", dump)], zipfile.ZIP_DEFLATED))


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = rh.Receiver(max_upload=1024 * 1024).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.receiver.__exit__(None, None, None)

    def test_ambiguous_or_endless_bodies_are_refused_with_their_reason_and_not_read_on(self):
        body, _ = good_upload()
        chunk = b"x" * 65536
        endless_chunks = (b"%x\r\n" % len(chunk) + chunk + b"\r\n" for _ in range(100000))  # 6.5 GB if read
        endless_plain = (chunk for _ in range(100000))
        cases = [
            # RFC 9112 6.1: both framings at once is how requests are smuggled past a proxy.
            ("length and chunked", post_head(len(body), chunked=True), iter([body]), 400,
             "Content-Length and Transfer-Encoding together"),
            ("chunked past the limit", post_head(chunked=True), endless_chunks, 413,
             "upload is larger than 1048576 bytes"),
            ("declared past the limit", post_head(6 * 1024 ** 3), endless_plain, 413,
             "upload is larger than 1048576 bytes"),
        ]
        for label, head, pieces, status, reason in cases:
            with self.subTest(label):
                before = self.receiver.stored(), self.receiver.rows()
                answer, sent = send_until_refused(self.receiver.port, head, pieces)
                self.assertEqual(answer_of(answer), (status, {"status": "error", "reason": reason}), answer[:300])
                self.assertIn(b"Cache-Control: no-store", answer)
                # Not read on: the sender is stopped within a few socket buffers of the limit.
                self.assertLess(sent, 64 * 1024 * 1024, label)
                self.assertEqual((self.receiver.stored(), self.receiver.rows()), before)
                self.assertEqual(self.receiver.leftovers(), [])
        self.assertEqual(self.receiver.upload(*good_upload(1))[0], 200)


class Floods(unittest.TestCase):
    def test_header_floods_are_refused_at_once_and_memory_stays_bounded(self):
        with rh.Receiver() as receiver:
            pid = receiver.process.pid
            page = f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {rh.PAGE_TOKEN}\r\n"
            many_lines = (f"X-Flood-{i}: 1\r\n" for i in range(1000000))  # ~20 MB of short lines
            huge_line = ("X-Flood: " + "a" * 65536 + "\r\n" for _ in range(1400))  # ~88 MiB
            cases = [
                ("101 short lines", [page.encode() + b"".join(b"X-A%d: 1\r\n" % i for i in range(101)) + b"\r\n"],
                 431),
                ("a million lines", (line.encode() for line in many_lines), 431),
                ("88 MiB of one header", (line.encode() for line in huge_line), 431),
            ]
            baseline = resident_kib(pid)
            for label, pieces, status in cases:
                with self.subTest(label):
                    pieces = iter(pieces)
                    first = next(pieces)
                    head = first if label == "101 short lines" else page.encode() + first
                    # Four at once, as the flood that once reached 982 MiB.
                    results = [None] * 4

                    def flood(slot):
                        results[slot] = send_until_refused(receiver.port, head, pieces if slot == 0 else iter(()))

                    threads = [threading.Thread(target=flood, args=(slot,)) for slot in range(4)]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join(60)
                    answer, sent = results[0]
                    self.assertTrue(answer.startswith(b"HTTP/1.1 431") or answer == b"", answer[:200])
                    self.assertLess(sent, 8 * 1024 * 1024)
            self.assertLess(resident_kib(pid) - baseline, 16 * 1024)
            self.assertEqual(receiver.request("GET", "/", headers=rh.BEARER)[0], 200)

    def test_a_head_with_too_many_lines_is_answered_431_with_the_reason(self):
        with rh.Receiver() as receiver:
            lines = {f"X-Line-{i}": "1" for i in range(101)}
            status, headers, body = receiver.request("GET", "/", headers={**lines, **rh.BEARER})
            self.assertEqual((status, json.loads(body)["reason"]), (431, "more than 100 header lines"))
            for i in range(4):  # with Host, Accept-Encoding (which http.client adds) and Authorization: 100 lines
                lines.pop(f"X-Line-{i}")
            self.assertEqual(receiver.request("GET", "/", headers={**lines, **rh.BEARER})[0], 200)


class SlowClients(unittest.TestCase):
    def test_trickling_heads_and_bodies_are_closed_at_their_deadline_while_others_are_served(self):
        config = {"headDeadlineSeconds": HEAD_DEADLINE, "minBodyBytesPerSecond": 1024}
        with rh.Receiver(extra=config) as receiver:
            stop = threading.Event()
            closed_after = {}

            def trickle(label, head, byte_every):
                sock = socket.create_connection(("127.0.0.1", receiver.port), timeout=60)
                start = time.monotonic()
                sock.settimeout(byte_every)
                answer = b""
                try:
                    sock.sendall(head)
                    while not stop.is_set():
                        sock.sendall(b"X" if label.startswith("head") else b"-")
                        try:
                            piece = sock.recv(4096)
                            if not piece:
                                break
                            answer += piece
                        except socket.timeout:
                            pass
                except OSError:
                    pass
                closed_after[label] = (time.monotonic() - start, answer)
                sock.close()

            clients = []
            for i in range(16):  # as many as the old server had workers
                clients.append((f"head {i}", b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ", 0.5))
                clients.append((f"body {i}", post_head(100000), 0.5))
            threads = [threading.Thread(target=trickle, args=client) for client in clients]
            for thread in threads:
                thread.start()
            time.sleep(0.5)
            # Meanwhile an honest upload and a page are served.
            self.assertEqual(receiver.upload(*good_upload(2)), (200, {"status": "success"}))
            self.assertEqual(receiver.request("GET", "/", headers=rh.BEARER)[0], 200)
            for thread in threads:
                thread.join(HEAD_DEADLINE * 2 + 10)
            stop.set()
            self.assertEqual(len(closed_after), 32)
            for label, (seconds, answer) in closed_after.items():
                with self.subTest(label):
                    # The head has HEAD_DEADLINE; the body's rate counts from as long after the head.
                    self.assertGreaterEqual(seconds, HEAD_DEADLINE - 0.5)
                    self.assertLess(seconds, HEAD_DEADLINE + 3)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:100])
            receiver.wait_for_log("closed: request head not complete within 2 s",
                                  "closed: request body slower than 1024 bytes per second")

    def test_two_thousand_idle_connections_do_not_keep_an_honest_upload_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
        # From one address, as the per-address limit allows here: the total's limit is what this holds.
        with rh.Receiver(extra={"headDeadlineSeconds": 30, "maxConnectionsPerAddress": 4096}) as receiver:
            idle = [socket.create_connection(("127.0.0.1", receiver.port), timeout=30) for _ in range(2000)]
            try:
                statuses = [receiver.upload(*good_upload(10 + i))[0] for i in range(3)]
                page = receiver.request("GET", "/", headers=rh.BEARER)[0]
                self.assertEqual((statuses, page), ([200, 200, 200], 200))
                # The idle ones are still open: nothing closed them early to make room.
                idle[0].settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    idle[0].recv(1)
            finally:
                for sock in idle:
                    sock.close()


class OneAddressAttack:
    """In a thread of its own: `idle` connections from 127.0.0.1 that send
    nothing and `slow` that send an upload's head and then its body at 2.5 KB/s
    (above the receiver's rate floor), each connecting again as soon as it is
    closed or refused. Counts the connections it holds and the 503 answers
    with Retry-After it gets."""

    def __init__(self, port, idle, slow):
        self.port, self.idle, self.slow = port, idle, slow
        self.open = 0
        self.refused = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(60)

    async def run(self):
        tasks = [asyncio.create_task(self.hold(False)) for _ in range(self.idle)]
        tasks += [asyncio.create_task(self.hold(True)) for _ in range(self.slow)]
        while not self.stopping.is_set():
            await asyncio.sleep(0.1)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def hold(self, slow):
        while not self.stopping.is_set():
            writer = None
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port, local_addr=("127.0.0.1", 0))
                self.open += 1
                try:
                    if slow:
                        writer.write(post_head(50 * 1024 * 1024))
                    while not self.stopping.is_set():
                        try:
                            answer = await asyncio.wait_for(reader.read(400), 0.5)
                        except asyncio.TimeoutError:
                            if slow:
                                writer.write(b"-" * 1250)
                                await writer.drain()
                            continue
                        if answer.startswith(b"HTTP/1.1 503 ") and b"\r\nRetry-After: " in answer:
                            self.refused += 1
                        break
                finally:
                    self.open -= 1
            except OSError:
                pass
            finally:
                if writer is not None:
                    writer.close()
            await asyncio.sleep(0.05)


class ConnectionLimits(unittest.TestCase):
    def test_one_address_holding_idle_and_slow_connections_leaves_room_for_others(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
        cases = [
            # (label, per-address setting, what 127.0.0.1 gets to hold)
            ("its own limit", {}, 64),
            # No own limit to speak of: the last eighth of maxConnections stays
            # for addresses holding few (fewer than 4).
            ("the total's reserve", {"maxConnectionsPerAddress": 1000}, 350),
        ]
        for label, setting, held in cases:
            with self.subTest(label), \
                    rh.Receiver(max_upload=64 * 1024 * 1024, extra=dict(setting, maxConnections=400)) as receiver, \
                    OneAddressAttack(receiver.port, idle=300, slow=300) as attack:
                rh.wait_for(lambda: attack.refused > 0 and attack.open >= held - 5, 60,
                            lambda: f"the attack to hold its connections ({attack.open} open, {attack.refused} refused)")
                # Meanwhile uploads and a page from another address are all served.
                # Each is given 10 s (a refusal comes at once; the bound only
                # keeps a stuck request from hanging the suite).
                for i in range(5):
                    self.assertEqual(receiver.upload(*good_upload(40 + i), timeout=10, source="127.0.0.2"),
                                     (200, {"status": "success"}))
                self.assertEqual(receiver.request("GET", "/", headers=rh.BEARER, timeout=10, source="127.0.0.2")[0],
                                 200)


class Answers(unittest.TestCase):
    def test_every_answer_says_no_store_and_nosniff(self):
        with rh.Receiver() as receiver:
            dump = rh.dump_bytes("windows.dmp")
            body, content_type = rh.form_body(rh.zip_archive([("Host.exe.5.dmp", dump)]))
            digest = rh.sha256(dump)
            cases = [
                ("upload", "POST", "/api/crash", body, {"Content-Type": content_type, "X-API-Key": "key-reverb-1"},
                 200),
                ("refused upload", "POST", "/api/crash", body, {"Content-Type": content_type, "X-API-Key": "no"}, 401),
                ("inbox", "GET", "/", None, rh.BEARER, 200),
                ("inbox without token", "GET", "/", None, {}, 303),
                ("crash page", "GET", f"/crash/{digest}", None, rh.BEARER, 200),
                ("unknown crash", "GET", f"/crash/{'0' * 64}", None, rh.BEARER, 404),
                ("dump download", "GET", f"/crash/{digest}/dump", None, rh.BEARER, 200),
                ("sign-in page", "GET", "/sign-in", None, {}, 200),
                ("no such page", "GET", "/nowhere", None, {}, 404),
            ]
            for label, method, path, data, headers, status in cases:
                with self.subTest(label):
                    answer_status, answer_headers, _ = receiver.request(method, path, data, headers)
                    self.assertEqual(answer_status, status)
                    self.assertEqual(answer_headers.get("Cache-Control"), "no-store")
                    self.assertEqual(answer_headers.get("X-Content-Type-Options"), "nosniff")

    def test_an_http_1_1_request_without_one_host_header_is_refused(self):
        with rh.Receiver() as receiver:
            bearer = b"Authorization: Bearer " + rh.PAGE_TOKEN.encode() + b"\r\n"
            cases = [
                (b"GET / HTTP/1.1\r\n" + bearer + b"\r\n", b"HTTP/1.1 400 "),
                (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + bearer + b"\r\n", b"HTTP/1.1 400 "),
                (post_head(10).replace(b"Host: 127.0.0.1\r\n", b"") + b"0123456789", b"HTTP/1.1 400 "),
                (b"GET / HTTP/1.0\r\n" + bearer + b"\r\n", b"HTTP/1.1 200 "),
            ]
            for request, answer_start in cases:
                with self.subTest(request[:60]):
                    answer = rh.raw_exchange(receiver.port, request)
                    self.assertTrue(answer.startswith(answer_start), answer[:200])
                    self.assertIn(b"\r\nX-Content-Type-Options: nosniff\r\n", answer)
            self.assertEqual(receiver.rows(), {})

    def test_a_body_over_the_limit_sent_whole_before_reading_gets_its_413(self):
        # urllib sends the head and the whole body, and reads only then: the
        # receiver answers at the head and reads the rest away instead of
        # resetting the connection under the answer. It reads away at most
        # maxUploadBytes, so the body is one byte over: what is left past
        # that bound would be reset.
        limit = 8 * 1024 * 1024
        with rh.Receiver(max_upload=limit) as receiver:
            body = b"x" * (limit + 1)
            request = urllib.request.Request(receiver.url(), data=body, method="POST", headers={
                "Content-Type": f"multipart/form-data; boundary={rh.BOUNDARY}", "X-API-Key": "key-reverb-1"})
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(request, timeout=60)
            self.assertEqual(refused.exception.code, 413)
            self.assertEqual(json.loads(refused.exception.read())["status"], "error")
            receiver.wait_for_log("POST /api/crash 413")

    def test_the_log_names_the_forwarded_client_only_behind_a_trusted_proxy(self):
        cases = [
            ("no proxies trusted", [], "203.0.113.7", "127.0.0.1"),
            ("peer trusted", ["127.0.0.1"], "203.0.113.7", "203.0.113.7"),
            ("peer trusted, IPv6 client", ["127.0.0.1"], "2001:db8::1", "2001:db8::1"),
            ("chain of trusted proxies", ["127.0.0.1", "10.0.0.2"], "203.0.113.7, 10.0.0.2", "203.0.113.7"),
            ("forged entry left of the proxy's", ["127.0.0.1"], "198.51.100.1, 203.0.113.7", "203.0.113.7"),
            ("another proxy trusted", ["10.0.0.2"], "203.0.113.7", "127.0.0.1"),
            ("not an address", ["127.0.0.1"], "<script>", "127.0.0.1"),
        ]
        for label, trusted, forwarded, logged in cases:
            with self.subTest(label), rh.Receiver(extra={"trustedProxies": trusted}) as receiver:
                status = receiver.request("GET", "/", headers={"X-Forwarded-For": forwarded, **rh.BEARER})[0]
                self.assertEqual(status, 200)
                receiver.stop()
                lines = [line for line in receiver.log().splitlines() if " GET / " in line]
                self.assertEqual([line.split()[0] for line in lines], [logged])


if __name__ == "__main__":
    unittest.main()
