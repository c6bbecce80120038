"""The upload streamed end to end by the real program: dumps of any size in
constant memory (ZIP64 past 4 GiB), optional deflate, the form's boundary and
file name, the answer's limits, dumps that change or are still written, and the proxy. Request bodies
are streamed to disk by the receiver and judged by Werkzeug's form parser,
Python's zipfile (streamed, CRC checked) and unzip."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PROGRAM = harness.current_program()
NATIVE = PROGRAM.name == "native"
BOUNDARY = "----CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt"
DELIMITER = b"\r\n--" + BOUNDARY.encode()
SUCCESS = b'{"status":"success"}'
MiB = 1 << 20
GiB = 1 << 30


def sha256_of_file(path, length=None):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while length is None or length > 0:
            piece = source.read(MiB if length is None else min(MiB, length))
            if not piece:
                break
            digest.update(piece)
            if length is not None:
                length -= len(piece)
    return digest.hexdigest()


def zip_entry_digest(zip_path):
    """(name, compress type, size, sha256) of the one entry, read in pieces by
    zipfile, which checks the CRC at the entry's end."""
    with zipfile.ZipFile(zip_path) as archive:
        (info,) = archive.infolist()
        digest = hashlib.sha256()
        with archive.open(info) as entry:
            while True:
                piece = entry.read(4 * MiB)
                if not piece:
                    break
                digest.update(piece)
        return info.filename, info.compress_type, info.file_size, digest.hexdigest()


def unzip_test(zip_path):
    result = subprocess.run(["unzip", "-t", str(zip_path)], capture_output=True, check=False)
    return result.returncode, result.stdout + result.stderr


class UploadTest(unittest.TestCase):
    def setUp(self):
        self.box = PROGRAM.new_sandbox()
        self.work = Path(tempfile.mkdtemp(prefix="crashreporter-upload-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def register(self, file_name, plugin_id, url, **members):
        text = {"name": "test_app", "pluginID": plugin_id, "crashUrl": url, "apiKey": "key-1", **members}
        self.box.register(file_name, None, None, None, text=json.dumps(text))

    def run_once(self, **kwargs):
        result = harness.run_program(PROGRAM, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def ledger_ids(self):
        data = self.box.read_ledger()
        return sorted(key.split("|")[0] for key in json.loads(data)) if data else []

    def received_zip(self, request, name="received.zip"):
        """The request's file part as a ZIP file of its own, after checking the form."""
        self.assertTrue(request.body_complete)
        self.assertEqual(int(request.header("Content-Length")), request.body_length)
        fields, files = request.form()
        self.assertEqual([name for name, _ in fields], ["product", "platform", "version", "osVersion"])
        self.assertEqual(len(files), 1)
        field, _, content_type, part = files[0]
        self.assertEqual((field, content_type), ("files", "application/zip"))
        return part.rename(self.work / name)

    def assert_zip_holds(self, zip_path, entry_name, dump_path, compress_type=zipfile.ZIP_STORED):
        size = os.path.getsize(dump_path)
        self.assertEqual(zip_entry_digest(zip_path), (entry_name, compress_type, size, sha256_of_file(dump_path)))
        code, output = unzip_test(zip_path)
        self.assertEqual(code, 0, output)


class Streamed(UploadTest):
    def test_a_large_dump_reaches_the_server_byte_for_byte(self):
        head = (harness.MINIDUMPS / "minidump2.dmp").read_bytes()
        dump = self.box.add_dump(0, "Host.exe.1234.dmp", source=head + os.urandom(24 * MiB + 12345))
        with harness.StreamingReceiver(self.work) as server:
            self.register("a.json", "com.vostel.Reverb", server.url("/api/crash?x=1"))
            self.run_once()
        (request,) = server.requests
        self.assertEqual(request.request_line, "POST /api/crash?x=1 HTTP/1.1")
        self.assertEqual(request.boundary(), BOUNDARY)
        fields, files = request.form()
        self.assertEqual(fields[:3], [("product", b"Reverb"), ("platform", b"win"), ("version", b"0.0.0")])
        self.assertEqual(files[0][1], "Host.exe.1234.zip")
        self.assert_zip_holds(self.received_zip(request), "Host.exe.1234.dmp", dump)
        self.assertEqual(list(self.box.temp.glob("*.zip")), [])
        self.assertEqual(self.ledger_ids(), ["com.vostel.Reverb"])

    def test_compression_is_chosen_per_registration(self):
        cases = {"deflate": ("deflate", zipfile.ZIP_DEFLATED), "absent": (None, zipfile.ZIP_STORED),
                 "capital": ("Deflate", zipfile.ZIP_STORED), "other": ("zstd", zipfile.ZIP_STORED),
                 "empty": ("", zipfile.ZIP_STORED), "number": (8, zipfile.ZIP_STORED)}
        dump = self.box.add_dump(0, "Host.exe.77.dmp")
        with harness.StreamingReceiver(self.work) as server:
            for case, (value, _) in cases.items():
                members = {} if value is None else {"compression": value}
                self.register(case + ".json", "com.x." + case, server.url("/" + case), **members)
            self.run_once()
        self.assertEqual(len(server.requests), len(cases))
        sizes = {}
        for request in server.requests:
            case = request.path.strip("/")
            with self.subTest(case=case):
                zip_path = self.received_zip(request, case + ".zip")
                self.assert_zip_holds(zip_path, "Host.exe.77.dmp", dump, cases[case][1])
                sizes[case] = request.body_length
        # Stored bodies are alike to the byte (the product field aside); deflate is smaller.
        stored = {case: size - len(case) for case, size in sizes.items() if case != "deflate"}
        self.assertEqual(len(set(stored.values())), 1, stored)
        self.assertLess(sizes["deflate"], sizes["absent"] / 2)
        self.assertEqual(len(self.ledger_ids()), len(cases))

    def test_a_dump_holding_dashes_and_the_boundary_gets_a_boundary_it_does_not_hold(self):
        head = (harness.MINIDUMPS / "minidump2.dmp").read_bytes()
        injected = DELIMITER + b'\r\nContent-Disposition: form-data; name="version"\r\n\r\n9.9.9'
        cases = {
            "plain": (head + b"\r\n--" + BOUNDARY.encode()[:-1], BOUNDARY),
            "injected": (head + injected + b"\r\n" + DELIMITER + b"--\r\n", BOUNDARY + "-0000"),
            "blocked": (head + DELIMITER + b"-0000" + injected, BOUNDARY + "-0001"),
            # A bare LF before it: Python's email parser splits there too.
            "bare-lf": (head + b"\n--" + BOUNDARY.encode() + b'\nContent-Disposition: form-data; name="version"'
                        b"\n\n9.9.9\n--" + BOUNDARY.encode() + b"--\n", BOUNDARY + "-0000"),
            "nothing-before": (head + b"--" + BOUNDARY.encode() + b"-0000x", BOUNDARY + "-0001"),
        }
        for case, (data, boundary) in cases.items():
            with self.subTest(case=case):
                self.box = PROGRAM.new_sandbox()
                dump = self.box.add_dump(0, case + ".dmp", source=data)
                with harness.StreamingReceiver(self.work) as server:
                    self.register("a.json", "com.x.A", server.url())
                    self.run_once()
                (request,) = server.requests
                self.assertEqual(request.boundary(), boundary)
                fields, files = request.form()
                self.assertEqual(dict(fields)["version"], b"0.0.0")
                self.assertEqual(len(fields), 4)
                self.assert_zip_holds(self.received_zip(request, case + ".zip"), case + ".dmp", dump)
                # A second reader we did not write: Python's email parser.
                body = Path(request.body_path).read_bytes()
                parts = harness.ReceivedRequest(request.request_line, request.headers, body, request.path).form()
                self.assertEqual([p[0] for p in parts], ["product", "platform", "version", "osVersion", "files"])

    @unittest.skipUnless(NATIVE, "Windows file names cannot hold quotes, CR or LF")
    def test_quotes_and_line_breaks_in_a_dump_name_cannot_break_the_file_part(self):
        name = 'Host"x\r\nContent-Type: text-html\r\n.dmp'
        dump = self.box.add_dump(0, name)
        with harness.StreamingReceiver(self.work) as server:
            self.register("a.json", "com.x.A", server.url())
            self.run_once()
        (request,) = server.requests
        with open(request.body_path, "rb") as body:
            prefix = body.read(4096)
        self.assertIn(b'; filename="Host%22x%0D%0AContent-Type: text-html%0D%0A.zip"\r\n'
                      b"Content-Type: application/zip\r\n\r\nPK", prefix)
        _, files = request.form()
        # Werkzeug reads %22 back as a quote, as it does for browsers' forms.
        self.assertEqual(files[0][1:3], ('Host"x%0D%0AContent-Type: text-html%0D%0A.zip', "application/zip"))
        self.assert_zip_holds(self.received_zip(request), name, dump)

    def test_zip64_past_four_gib(self):
        """The smallest dump that needs ZIP64 (about a minute under Wine, half that
        natively; 8 GiB of disk at the peak: the ZIP on both sides)."""
        size = 4 * GiB + MiB + 7
        folder = self.box.crash_dump_folders[0]
        folder.mkdir(parents=True, exist_ok=True)
        dump = harness.sparse_minidump(folder / "Big.exe.1.dmp", size)
        with harness.StreamingReceiver(self.work) as server:
            self.register("a.json", "com.x.A", server.url())
            self.run_once(timeout=900)
        (request,) = server.requests
        self.assertTrue(request.body_complete)
        zip_path = request.copy_file_part(self.work / "big.zip")
        os.unlink(request.body_path)
        with open(zip_path, "rb") as archive:
            archive.seek(-200, os.SEEK_END)
            tail = archive.read()
        self.assertIn(b"PK\x06\x06", tail)  # zip64 end of central directory record
        self.assertIn(b"PK\x06\x07", tail)  # and its locator
        self.assert_zip_holds(zip_path, "Big.exe.1.dmp", dump)
        self.assertEqual(self.ledger_ids(), ["com.x.A"])
        self.assertEqual(list(self.box.temp.glob("*.zip")), [])


class StreamedZipByTheTool(UploadTest):
    def test_streamed_zips_read_back_by_independent_readers(self):
        cases = {
            "empty.dmp": b"",
            "piece.dmp": os.urandom(MiB),
            "piece-and-one.dmp": os.urandom(MiB + 1),
            "Host.exe.1234.dmp": (harness.MINIDUMPS / "minidump2.dmp").read_bytes(),
            "zeros.dmp": bytes(3 * MiB + 5),
        }
        for entry, data in cases.items():
            source = self.work / entry
            source.write_bytes(data)
            for mode, compress_type in (("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED)):
                with self.subTest(entry=entry, mode=mode):
                    target = self.work / "out.zip"
                    target.write_bytes(b"x" * (len(data) + 5000))  # a longer old file is replaced
                    args = ["zip", PROGRAM.tool_path(target), entry, PROGRAM.tool_path(source)]
                    code, _, err = harness.run_tool(PROGRAM, *args, *(["deflate"] if mode == "deflate" else []))
                    self.assertEqual(code, 0, err)
                    if mode == "stored":
                        self.assertEqual(os.path.getsize(target), 98 + 2 * len(entry) + len(data))
                    self.assert_zip_holds(target, entry, source, compress_type)


class BadInput(UploadTest):
    def report(self):
        return json.loads((self.box.maker_folder / "last-run.json").read_bytes())

    def stream_and_change(self, change, size=GiB):
        """Uploads a sparse dump of `size`, applying `change` to it once the
        server has taken 8 MiB of the request, while the dump is still being sent."""
        folder = self.box.crash_dump_folders[0]
        folder.mkdir(parents=True, exist_ok=True)
        dump = harness.sparse_minidump(folder / "a.dmp", size)
        changed = threading.Event()
        done = threading.Event()

        with harness.StreamingReceiver(self.work) as server:
            def watch():
                while not done.is_set():
                    if server.requests and server.requests[0].received >= 8 * MiB:
                        change(dump)
                        changed.set()
                        return
                    time.sleep(0.002)

            self.register("a.json", "com.x.A", server.url())
            watcher = threading.Thread(target=watch)
            watcher.start()
            self.run_once(timeout=600)
            done.set()
            watcher.join()
        self.assertTrue(changed.is_set(), "the dump was sent before it could be changed")
        return server, dump

    def test_a_dump_that_changes_while_it_is_sent_is_cut_off_before_its_end(self):
        def grow(path):
            with open(path, "ab") as dump:
                dump.write(b"g" * MiB)

        def rewrite_keeping_size_and_time(path):
            status = os.stat(path)
            with open(path, "r+b") as dump:
                dump.seek(900 * MiB)
                dump.write(b"r" * MiB)
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        cases = {"shrinks": (lambda path: os.truncate(path, 16 * MiB), "dump-changed"),
                 "grows": (grow, "dump-changed"),
                 "rewritten, size and time kept": (rewrite_keeping_size_and_time, "dump-changed"),
                 "goes away": (os.unlink, "dump-unreadable")}
        for case, (change, result) in cases.items():
            with self.subTest(case=case):
                self.box = PROGRAM.new_sandbox()
                server, _ = self.stream_and_change(change)
                (request,) = server.requests
                # The server never had the whole request: it ends before the archive's end records.
                self.assertFalse(request.body_complete)
                self.assertLess(request.body_length, int(request.header("Content-Length")) - 100)
                self.assertEqual(self.box.read_ledger(), b"[]")
                self.assertEqual(list(self.box.temp.iterdir()), [])
                (upload,) = self.report()["uploads"]
                self.assertEqual(upload["outcome"], result)

    def test_a_dump_changed_after_inspection_is_not_sent_and_judged_again(self):
        """One dump for two registrations: the first upload's server changes it,
        so the second finds it other than inspection saw it."""
        whole = (harness.MINIDUMPS / "minidump2.dmp").read_bytes()
        cases = {"emptied": b"", "cut to 5000 bytes": whole[:5000], "grown": whole + b"\0" * 4096}
        for case, new_bytes in cases.items():
            with self.subTest(case=case):
                self.box = PROGRAM.new_sandbox()
                dump = self.box.add_dump(0, "a.dmp", mtime=1704067200 * 10**9)

                changes = []

                def answer(request):
                    if request.path == "/first" and not changes:
                        dump.write_bytes(new_bytes)
                        changes.append(case)
                    return harness.reply(200, SUCCESS)

                with harness.StreamingReceiver(self.work, answer) as server:
                    self.register("a.json", "com.x.First", server.url("/first"))
                    self.register("b.json", "com.x.Second", server.url("/second"))
                    result = self.run_once()
                    self.assertEqual([r.path for r in server.requests], ["/first"])
                    self.assertEqual(len(result.lines), 2)  # both were tried
                    self.assertEqual(self.ledger_ids(), ["com.x.First"])
                    results = {u["pluginID"]: u["outcome"] for u in self.report()["uploads"]}
                    self.assertEqual(results, {"com.x.First": "accepted", "com.x.Second": "dump-changed"})
                    # Next run the dump is judged as it now is: grown, it is a new dump for both.
                    server.requests.clear()
                    self.run_once()
                    expected = ["/first", "/second"] if case == "grown" else []
                    self.assertEqual(sorted(r.path for r in server.requests), expected)

    def test_a_dump_held_open_for_writing_is_left_for_the_next_run(self):
        """A host still writing its dump: on Windows the dump cannot be opened for
        readers only and waits; POSIX has no such lock, and an unchanged dump goes."""
        dump = self.box.add_dump(0, "a.dmp")
        holder = subprocess.Popen(PROGRAM.command(PROGRAM.tool, ["hold", PROGRAM.tool_path(dump)]),
                                  env=PROGRAM.environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            with harness.StreamingReceiver(self.work) as server:
                self.register("a.json", "com.x.A", server.url())
                result = self.run_once()
                report = self.report()
                verdicts = [v["reason"] for group in report["dumpVerdicts"] for v in group["verdicts"]]
                if NATIVE:
                    self.assertEqual((len(server.requests), verdicts), (1, ["match"]))
                    return
                self.assertEqual((server.requests, result.lines, verdicts), ([], [], ["dump-in-use"]))
                self.assertEqual(self.box.read_ledger(), b"[]")
                holder.stdin.close()
                holder.wait(timeout=60)
                self.run_once()
                self.assertEqual(len(server.requests), 1)
                self.assertEqual(self.ledger_ids(), ["com.x.A"])
        finally:
            if holder.poll() is None:
                holder.stdin.close()
                holder.wait(timeout=60)
            holder.stdout.close()

    def test_a_dump_gone_before_its_upload_is_not_sent_and_offered_again(self):
        """One dump for two registrations: the first upload's server deletes it,
        so the second finds nothing to read. Only the first is recorded."""
        dump = self.box.add_dump(0, "a.dmp")

        def answer(request):
            if request.path == "/first" and dump.exists():
                dump.unlink()
            return harness.reply(200, SUCCESS)

        with harness.StreamingReceiver(self.work, answer) as server:
            self.register("a.json", "com.x.First", server.url("/first"))
            self.register("b.json", "com.x.Second", server.url("/second"))
            result = self.run_once()
        self.assertEqual([r.path for r in server.requests], ["/first"])
        self.assertEqual(len(result.lines), 2)  # both were tried
        self.assertEqual(self.ledger_ids(), ["com.x.First"])

    @unittest.skipUnless(NATIVE, "a link planted in a shared temporary folder is a POSIX concern")
    def test_links_planted_in_the_temporary_folder_are_never_touched(self):
        victim = self.work / "victim"
        victim.write_bytes(b"keep me")
        self.box.temp.mkdir(parents=True, exist_ok=True)
        os.symlink(victim, self.box.temp / "a.zip")
        os.symlink(self.work / "nowhere", self.box.temp / "a_1.zip")
        self.box.add_dump(0, "a.dmp")
        with harness.StreamingReceiver(self.work) as server:
            self.register("a.json", "com.x.A", server.url())
            self.run_once(env={"TMPDIR": str(self.box.temp)})
        self.assertEqual(server.requests[0].form()[1][0][1], "a_2.zip")  # a dangling link is in the way too
        self.assertEqual(victim.read_bytes(), b"keep me")
        self.assertFalse((self.work / "nowhere").exists())
        self.assertEqual(sorted(p.name for p in self.box.temp.iterdir()), ["a.zip", "a_1.zip"])


class Answers(UploadTest):
    def test_the_answer_is_read_up_to_64_kib(self):
        limit = 64 * 1024
        spaces = lambda count: b" " * count  # noqa: E731
        cases = {
            # Past the limit the answer is not read: trailing junk there is never seen.
            "junk-past-the-limit": (SUCCESS + spaces(limit - len(SUCCESS)) + b"x" * 1000, True),
            "junk-at-the-limit": (SUCCESS + spaces(limit - len(SUCCESS) - 1) + b"x", False),
            "success-past-the-limit": (spaces(limit) + SUCCESS, False),
        }
        with harness.StreamingReceiver(self.work, lambda r: harness.reply(200, cases[r.path.strip("/")][0])) \
                as server:
            for case in cases:
                self.register(case + ".json", "com.x." + case, server.url("/" + case))
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertEqual(self.ledger_ids(), sorted("com.x." + c for c, (_, ok) in cases.items() if ok))

    def test_an_endless_answer_ends_at_the_limit(self):
        def endless(request):
            yield 0, b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + SUCCESS
            while True:
                yield 0, b" " * 65536

        with harness.StreamingReceiver(self.work, endless) as server:
            self.register("a.json", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once(timeout=60)
        self.assertEqual(self.ledger_ids(), ["com.x.A"])

    def test_a_silent_server_is_given_up_five_seconds_after_the_request(self):
        with harness.StreamingReceiver(self.work, lambda request: None) as server:
            self.register("a.json", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        (request,) = server.requests
        self.assertTrue(request.closed.wait(10))
        waited = request.closed_at - request.body_end
        # The time-out is 5 s; libcurl's averaged low-speed window made it about 11.
        self.assertGreater(waited, 4.5)
        self.assertLess(waited, 8.5)
        self.assertEqual(self.box.read_ledger(), b"[]")

    def test_a_trickling_answer_is_judged_30_seconds_after_the_request(self):
        def trickle(request):
            yield 0, b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + SUCCESS
            for _ in range(120):
                yield 0.5, b" "

        with harness.StreamingReceiver(self.work, trickle, hold=90) as server:
            self.register("a.json", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once(timeout=120)
        (request,) = server.requests
        self.assertTrue(request.closed.wait(10))
        waited = request.closed_at - request.body_end
        self.assertGreater(waited, 29)
        self.assertLess(waited, 36)
        self.assertEqual(self.ledger_ids(), ["com.x.A"])  # what came by then was a success and blanks


    # Wine's WinHTTP bounds the head's wait by none of its time-outs: the .exe
    # bounds it itself, waiting for the asynchronous completion.
    def test_an_answer_whose_head_trickles_is_given_up_within_30_seconds(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n"

        def trickle(request):
            for byte in head:
                yield 1, bytes([byte])
            yield 0, SUCCESS

        with harness.StreamingReceiver(self.work, trickle, hold=200) as server:
            self.register("a.json", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once(timeout=200)
        (request,) = server.requests
        self.assertTrue(request.closed.wait(10))
        self.assertLess(request.closed_at - request.body_end, 36)
        self.assertEqual(self.box.read_ledger(), b"[]")
        (upload,) = json.loads((self.box.maker_folder / "last-run.json").read_bytes())["uploads"]
        self.assertEqual((upload["outcome"], upload["cause"]), ("no-answer", "timeout"))

class ForwardProxy:
    """A loopback HTTP proxy: takes absolute-form requests (and CONNECT) and
    forwards them, noting each request line it saw."""

    def __init__(self):
        self.seen = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    @staticmethod
    def _pump(source, target):
        try:
            while True:
                piece = source.recv(65536)
                if not piece:
                    break
                target.sendall(piece)
        except OSError:
            pass
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _handle(self, client):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = client.recv(65536)
            if not piece:
                client.close()
                return
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        request_line, _, headers = head.partition(b"\r\n")
        method, target, version = request_line.decode("latin-1").split(" ")
        self.seen.append(request_line.decode("latin-1"))
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            # Absolute form (libcurl) names the server; origin form (Wine's WinHTTP) leaves it to Host.
            if "://" in target:
                address, _, path = target.partition("://")[2].partition("/")
                target = "/" + path
            else:
                address = [line.split(b":", 1)[1].strip().decode() for line in headers.split(b"\r\n")
                           if line.lower().startswith(b"host:")][0]
            host, port = address.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            upstream.sendall(f"{method} {target} {version}\r\n".encode() + headers + b"\r\n\r\n" + rest)
        threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()
        self._pump(client, upstream)

    def close(self):
        self._listener.close()


class Proxy(UploadTest):
    def upload_through(self, proxy, env):
        self.box = PROGRAM.new_sandbox()
        self.box.add_dump(0, "a.dmp")
        before = len(proxy.seen)
        with harness.StreamingReceiver(self.work) as server:
            self.register("a.json", "com.x.A", server.url())
            self.run_once(env=env)
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(self.ledger_ids(), ["com.x.A"])
        return proxy.seen[before:], server

    @unittest.skipUnless(NATIVE, "libcurl's proxy variables")
    def test_http_proxy_carries_the_upload(self):
        proxy = ForwardProxy()
        self.addCleanup(proxy.close)
        seen, server = self.upload_through(
            proxy, {"http_proxy": f"http://127.0.0.1:{proxy.port}", "no_proxy": "", "NO_PROXY": ""})
        self.assertEqual(seen, [f"POST {server.url()} HTTP/1.1"])

    @unittest.skipIf(NATIVE, "WinHTTP's proxy choice")
    def test_automatic_proxy_from_windows_8_1_and_the_machine_proxy_before(self):
        """From Windows 8.1 on, WinHTTP is opened with the automatic proxy type
        (the user's Internet Options, PAC, WPAD); before, with the default type.
        Wine 8 implements the automatic type as "no proxy" and reads the per-user
        setting for neither type, but drives the default type from http_proxy:
        so with both set, the request goes through the proxy exactly when the
        program chose the default type."""
        proxy = ForwardProxy()
        self.addCleanup(proxy.close)
        set_wine_user_proxy(f"127.0.0.1:{proxy.port}")
        self.addCleanup(set_wine_user_proxy, None)
        self.addCleanup(set_wine_version, None)
        for version, through_proxy in {"win7": True, "win81": False, "win10": False}.items():
            with self.subTest(version=version):
                set_wine_version(version)
                seen, _ = self.upload_through(proxy, {"http_proxy": f"http://127.0.0.1:{proxy.port}"})
                self.assertEqual(seen, ["POST /upload HTTP/1.1"] if through_proxy else [])


PLANTED_DLL_SOURCE = r"""
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        HANDLE marker = CreateFileW(MARKER, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
    return TRUE;
}
"""


@unittest.skipIf(NATIVE, "DLL search order is the Windows program's")
class PlantedLibrary(UploadTest):
    def test_a_winhttp_dll_beside_the_program_is_never_loaded(self):
        """Wine, told to prefer a native winhttp.dll, loads one that lies beside a
        program importing it (shown by the marker its start-up writes); the program
        loads WinHTTP from the system folder only, and uploads as usual."""
        folder = self.work / "program"
        folder.mkdir()
        marker = self.work / "planted-dll-loaded"
        source = folder / "planted.c"
        source.write_text(PLANTED_DLL_SOURCE)
        marker_text = PROGRAM.tool_path(marker).replace("\\", "\\\\")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", f'-DMARKER=L"{marker_text}"', "-o",
                        str(folder / "winhttp.dll"), str(source)], check=True)
        program = shutil.copy(PROGRAM.executable, folder / "CrashReporter.exe")
        self.box.add_dump(0, "a.dmp")
        with harness.StreamingReceiver(self.work) as server:
            self.register("a.json", "com.x.A", server.url())
            self.run_once(executable=program, env={"WINEDLLOVERRIDES": "mscoree,mshtml=;winhttp=n,b"})
        self.assertFalse(marker.exists(), "the planted winhttp.dll was loaded")
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(self.ledger_ids(), ["com.x.A"])


def wine_reg(*args):
    subprocess.run([harness.wine_loader(), "reg", *args], env=PROGRAM.environment(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=120)


def set_wine_version(version):
    """The Windows version Wine reports to programs of the prefix, or its default."""
    if version:
        wine_reg("add", r"HKCU\Software\Wine", "/v", "Version", "/t", "REG_SZ", "/d", version, "/f")
    else:
        wine_reg("delete", r"HKCU\Software\Wine", "/v", "Version", "/f")


def set_wine_user_proxy(server):
    """The per-user proxy of Internet Options in the Wine prefix, or none."""
    key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
    commands = [["reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1" if server else "0", "/f"]]
    if server:
        commands.append(["reg", "add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f"])
    for command in commands:
        subprocess.run([harness.wine_loader(), *command], env=PROGRAM.environment(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)


if __name__ == "__main__":
    unittest.main()
