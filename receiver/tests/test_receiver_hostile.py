"""The receiver against hostile clients, over raw sockets: request framing that
smuggles or never ends, header floods, clients that trickle their head or their
body, thousands of idle connections, and what every answer must carry.

Deadlines are set short in these receivers' configs (2 s for the head) so the
suite runs quickly; the defaults are in receiver/README.md."""

import json
import re
import resource
import socket
import threading
import time
import unittest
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
            self.assertIn("closed: request head not complete within 2 s", receiver.log())
            self.assertIn("closed: request body slower than 1024 bytes per second", receiver.log())

    def test_two_thousand_idle_connections_do_not_keep_an_honest_upload_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
        with rh.Receiver(extra={"headDeadlineSeconds": 30}) as receiver:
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


class Answers(unittest.TestCase):
    def test_every_answer_says_no_store(self):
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
