"""Runs the real crashreporter-receiver in a folder of its own and talks to it
over loopback: forms composed here byte for byte, ZIP archives from Python's
zipfile (or laid out by hand for ZIP64), and the storage read back with hashlib
and sqlite3 as independent judges.

CRASHREPORTER_RECEIVER names the receiver binary (set by ctest)."""

import hashlib
import http.client
import io
import json
import os
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import urllib.parse
import time
import zipfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MINIDUMPS = REPO / "tests" / "testdata" / "minidumps"
RECEIVER = os.environ.get("CRASHREPORTER_RECEIVER") or str(REPO / "build" / "native" / "bin" / "crashreporter-receiver")
BOUNDARY = "----CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt"
PAGE_TOKEN = "page-token-0123456789abcdef"
# Scripts open the pages and the API with the page token as a Bearer header (never in a URL).
BEARER = {"Authorization": "Bearer " + PAGE_TOKEN}
PRODUCTS = {"Reverb": "key-reverb-1", "app": "key-1"}


def dump_bytes(name="minidump2.dmp"):
    return (MINIDUMPS / name).read_bytes()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def substitute(text, pattern, replacement, count):
    """`pattern` replaced in the shipped nginx.conf, where it must match `count` lines."""
    result, made = re.subn(pattern, replacement, text, flags=re.M)
    if made != count:
        raise AssertionError(f"{pattern!r} matched {made} lines of the shipped nginx.conf, expected {count}")
    return result


def nginx_conf_on_loopback(config, port, cert, key):
    """The shipped nginx.conf listening on 127.0.0.1:`port` only, with this
    certificate, and as root when the tests run as root."""
    config = substitute(config, r"^user .*$", "user root;" if os.geteuid() == 0 else "", 1)
    config = substitute(config, r"^(\s*)listen 443 ssl;.*$", rf"\1listen 127.0.0.1:{port} ssl;", 1)
    config = substitute(config, r"^\s*listen \[::\]:443 ssl;.*$", "", 1)
    config = substitute(config, r"^(\s*)ssl_certificate .*$", rf"\1ssl_certificate {cert};", 1)
    return substitute(config, r"^(\s*)ssl_certificate_key .*$", rf"\1ssl_certificate_key {key};", 1)


def wait_for(probe, timeout=30, describe=lambda: "the condition"):
    """What `probe()` returns once it is truthy, polled until `timeout` seconds
    have passed; then AssertionError naming `describe()`."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("waited " + str(timeout) + " s for " + describe())
        time.sleep(0.05)


# The receiver keeps up to this many emptied dump files in tmp/ for the next uploads.
SPARE_DUMP_FILES = 16


def leftover_files(folder, receivers=1):
    """The files in tmp/ that are not emptied spare dump files (all of them,
    spares too, when there are more spares than the receivers sharing it keep)."""
    if not folder.exists():
        return []
    files = sorted(folder.iterdir())
    spares = [p for p in files if p.name.startswith("dump-") and p.stat().st_size == 0]
    left = [p for p in files if p not in spares] + (spares if len(spares) > SPARE_DUMP_FILES * receivers else [])
    return sorted(p.name for p in left)


class Receiver:
    """One receiver process with its own storage; start() again after kill() or stop()."""

    def __init__(self, max_upload=4 * 1024 * 1024, extra=None, products=None):
        self.folder = Path(tempfile.mkdtemp(prefix="crashreporter-receiver-"))
        self.storage = self.folder / "storage"
        config = {"listen": "127.0.0.1:0", "storage": "storage", "products": products or PRODUCTS,
                  "maxUploadBytes": max_upload, "pageToken": PAGE_TOKEN}
        config.update(extra or {})
        self.config_path = self.folder / "receiver.json"
        self.config_path.write_text(json.dumps(config))
        self.process = None
        self.port = None
        self.log_path = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.log_path = self.folder / f"receiver-{self.runs}.log"
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen([RECEIVER, "--config", str(self.config_path)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self._log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.log())
            if found:
                self.port = int(found.group(1))
                return self
            if self.process.poll() is not None:
                raise AssertionError("receiver ended at start: " + self.log())
            time.sleep(0.02)
        raise AssertionError("receiver did not start: " + self.log())

    def log(self):
        return self.log_path.read_bytes().decode("utf-8", "replace") if self.log_path else ""

    def wait_for_log(self, *texts, count=1, timeout=30):
        """The log once each of `texts` is in it (`count` times or more). A line
        is written when its connection closes, which may come a moment after the
        client read its answer: tests wait for lines with a deadline, never read once."""
        return wait_for(lambda: (lambda log: log if all(log.count(t) >= count for t in texts) else None)(self.log()),
                        timeout, lambda: f"{texts} not {count} times in the receiver's log:\n" + self.log())

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
        self._log.close()
        return self.process.returncode

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)
        self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self._log.close()
        subprocess.run(["rm", "-rf", str(self.folder)], check=False)

    def url(self, path="/api/crash"):
        return f"http://127.0.0.1:{self.port}{path}"

    # What is on disk.
    def stored(self):
        folder = self.storage / "dumps"
        return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}

    def leftovers(self):
        """What uploads left in tmp/: every file holding bytes. Emptied dump
        files are kept there for the next uploads, up to SPARE_DUMP_FILES."""
        return leftover_files(self.storage / "tmp")

    def rows(self):
        path = self.storage / "index.sqlite3"
        if not path.exists():
            return {}
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            db.row_factory = sqlite3.Row
            return {row["sha256"]: dict(row) for row in db.execute("SELECT * FROM crashes")}

    def integrity(self):
        with sqlite3.connect(self.storage / "index.sqlite3") as db:
            return db.execute("PRAGMA integrity_check").fetchone()[0]

    # Talking to it.
    def request(self, method, path, body=None, headers=None, timeout=30, source=None):
        """One request on its own connection. The body is sent from a second
        thread while the answer is read, as curl and WinHTTP do: the receiver
        may answer and close before reading a body it refuses (one over the
        limit), and a client that only reads after sending would see its
        sending fail instead of the answer. `source` is the local address to
        send from (any 127.x.y.z: another machine, as the server counts them)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                                source_address=(source, 0) if source else None)
        try:
            if body is None:
                connection.request(method, path, headers=headers or {})
                response = connection.getresponse()
                return response.status, dict(response.getheaders()), response.read()
            connection.putrequest(method, path, skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                connection.putheader(name, value)
            connection.putheader("Content-Length", str(len(body)))
            connection.endheaders()
            sock = connection.sock

            def send():
                try:
                    sock.sendall(body)
                except OSError:
                    pass  # refused and closed: the answer says why

            sender = threading.Thread(target=send)
            sender.start()
            try:
                response = http.client.HTTPResponse(sock, method=method)
                response.begin()
                return response.status, dict(response.getheaders()), response.read()
            finally:
                sender.join()
        finally:
            connection.close()

    # Users and sessions.
    def add_user(self, name, role, password):
        """crashreporter-receiver --add-user, the password on standard input; its output."""
        done = subprocess.run([RECEIVER, "--config", str(self.config_path), "--add-user", name, "--role", role],
                              input=(password + "\n").encode(), capture_output=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("--add-user failed: " + done.stderr.decode("utf-8", "replace"))
        return done.stdout.decode()

    def sign_in_form(self, next_path="/"):
        """The sign-in page's hidden fields (next, antiForgery)."""
        status, _, page = self.request("GET", "/sign-in?next=" + urllib.parse.quote(next_path, safe=""))
        assert status == 200, status
        return dict(re.findall(r'<input type="hidden" name="([^"]+)" value="([^"]*)">', page.decode()))

    def sign_in(self, name, password, next_path="/", form=None, headers=None):
        """POST /sign-in as the page's form does; (status, headers, body)."""
        fields = dict(form or self.sign_in_form(next_path))
        fields.update({"user": name, "password": password})
        sent = {"Content-Type": "application/x-www-form-urlencoded", "Origin": f"http://127.0.0.1:{self.port}"}
        sent.update(headers or {})
        return self.request("POST", "/sign-in", urllib.parse.urlencode(fields).encode(), sent)

    def session(self, name, password):
        """A signed-in session's Cookie header."""
        status, headers, _ = self.sign_in(name, password)
        assert status == 303, status
        return {"Cookie": headers["Set-Cookie"].split(";")[0]}

    def upload(self, body, content_type, api_key="key-reverb-1", path="/api/crash", timeout=30, source=None):
        headers = {"Content-Type": content_type}
        if api_key is not None:
            headers["X-API-Key"] = api_key
        status, _, answer = self.request("POST", path, body, headers, timeout=timeout, source=source)
        return status, json.loads(answer) if answer else None


def zip_archive(entries, method=zipfile.ZIP_STORED):
    """A ZIP made by Python's zipfile: entries is [(name, bytes)]."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


class _Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so it writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.data += data
        return len(data)


def zip_with_data_descriptor(name, data, method=zipfile.ZIP_DEFLATED):
    """One entry whose local header defers CRC and sizes to a data descriptor
    (general purpose bit 3), as zipfile writes to a stream it cannot seek in."""
    stream = _Unseekable()
    with zipfile.ZipFile(stream, "w", method) as archive:
        with archive.open(name, "w") as entry:
            entry.write(data)
    return bytes(stream.data)


def zip64_archive(name, data, method=zipfile.ZIP_DEFLATED):
    """One entry with every size and offset in ZIP64 form, as the uploader writes
    dumps of 4 GiB and more, laid out by hand (APPNOTE 4.3, 4.5.3)."""
    payload = zlib.compress(data)[2:-4] if method == zipfile.ZIP_DEFLATED else data
    crc = zlib.crc32(data)
    name_bytes = name.encode()
    local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(payload))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                        len(name_bytes), len(local_extra)) + name_bytes + local_extra
    central_extra = struct.pack("<HHQQQ", 1, 24, len(data), len(payload), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, method, 0, 0, crc, 0xFFFFFFFF,
                          0xFFFFFFFF, len(name_bytes), len(central_extra), 0, 0, 0, 0, 0xFFFFFFFF)
    central += name_bytes + central_extra
    directory_offset = len(local) + len(payload)
    record_offset = directory_offset + len(central)
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(central), directory_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, record_offset, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return local + payload + central + end64 + locator + end


def form_body(zip_bytes, fields=None, file_name="Host.exe.1234.zip", boundary=BOUNDARY, file_field="files"):
    """The upload form as the program composes it: the text fields, then the file part."""
    if fields is None:
        fields = [("product", "Reverb"), ("platform", "win"), ("version", "1.4.2"),
                  ("osVersion", "Windows 10.0.19045")]
    body = b""
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode() + \
            value.encode() + b"\r\n"
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{file_field}\"; filename=\"{file_name}\"\r\n"
             "Content-Type: application/zip\r\n\r\n").encode() + zip_bytes + f"\r\n--{boundary}--\r\n".encode()
    return body, "multipart/form-data; boundary=" + boundary


def minidump_with_module(module_name, exception_code=0xC0000005, base=0x7FF812340000, size=0x80000, offset=0x1234):
    """A small minidump: a module list with one module and an exception inside it."""
    name = module_name.encode("utf-16-le")
    header_size, directory_size = 32, 2 * 12
    module_list_rva = header_size + directory_size
    module_list = struct.pack("<I", 1)
    exception_rva = module_list_rva + 4 + 108
    name_rva = exception_rva + 168
    module = struct.pack("<QIIII", base, size, 0, 0, name_rva) + struct.pack("<IIIIII", 0xFEEF04BD, 0x10000,
                                                                             0x00020001, 0x00070000, 0, 0)
    module += b"\0" * (108 - len(module))
    exception = struct.pack("<II", 1, 0) + struct.pack("<IIQQ", exception_code, 0, 0, base + offset)
    exception += b"\0" * (168 - len(exception))
    header = struct.pack("<IIIIIIQ", 0x504D444D, 0xA793, 2, header_size, 0, 0, 0)
    directory = struct.pack("<III", 4, 4 + 108, module_list_rva) + struct.pack("<III", 6, 168, exception_rva)
    return header + directory + module_list + module + exception + struct.pack("<I", len(name)) + name + b"\0\0"


def raw_exchange(port, data, read_timeout=30):
    """Sends raw bytes and returns everything the server answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as connection:
        connection.sendall(data)
        answer = b""
        while True:
            piece = connection.recv(65536)
            if not piece:
                return answer
            answer += piece


class BearerProxy:
    """A loopback proxy that adds the page token as a Bearer header to every
    GET, so that a browser opened on it (headless Chromium's --dump-dom and
    --screenshot cannot send headers) sees the pages as a script with the
    token does. Answers pass through unchanged, headers included."""

    def __init__(self, receiver):
        import http.server
        target = receiver

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, headers, body = target.request("GET", self.path, headers=BEARER)
                self.send_response(status)
                for name, value in headers.items():
                    if name.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
