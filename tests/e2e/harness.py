"""End-to-end harness: runs the real programs in a sandbox of folders against a
real loopback receiving server, and captures their exit status, standard error
and every file they write.

Two programs share one interface:
- the native program, whose base folders come from HOME, XDG_CONFIG_HOME,
  XDG_CONFIG_DIRS and TMPDIR pointed into a fresh folder;
- the Windows .exe under Wine, in one throw-away prefix per test run; Wine sets
  USERPROFILE, APPDATA, ProgramData and TEMP from the prefix, so the sandbox lives
  under its drive_c.
CRASHREPORTER_PROGRAM (native or windows) chooses; CRASHREPORTER_BUILD names the
build folder of that program.
"""

import atexit
import email.parser
import email.policy
import http.server
import io
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TESTDATA = REPO / "tests" / "testdata"
MINIDUMPS = TESTDATA / "minidumps"


def wine_loader():
    found = shutil.which("wine64")
    return found if found else "/usr/lib/wine/wine64"


class Result:
    def __init__(self, returncode, stderr, elapsed):
        self.returncode = returncode
        self.stderr = stderr
        self.elapsed = elapsed

    @property
    def lines(self):
        return self.stderr.decode("latin-1").splitlines()


class Sandbox:
    """The folders one program run sees, as host paths."""

    def __init__(self, profile, appdata, programdata, temp):
        self.profile = Path(profile)
        self.appdata = Path(appdata)
        self.programdata = Path(programdata)
        self.temp = Path(temp)

    @property
    def documents(self):
        return self.profile / "Documents"

    @property
    def crash_dump_folders(self):
        return [
            self.profile / "AppData" / "Local" / "CrashDumps",
            self.documents / "Steinberg" / "CrashDumps",
            self.profile / "AppData" / "Roaming" / "Ableton" / "Live Reports" / "Temp",
        ]

    @property
    def maker_folder(self):
        return self.appdata / "Vostel Software" / "Crash Reporter"

    @property
    def ledger(self):
        return self.maker_folder / "uploaded.json"

    def plugin_folder(self, machine_wide=False):
        base = self.programdata if machine_wide else self.appdata
        return base / "Vostel Software" / "Crash Reporter" / "Plugins"

    def register(self, file_name, name, plugin_id, url, api_key="key-1", machine_wide=False, text=None):
        folder = self.plugin_folder(machine_wide)
        folder.mkdir(parents=True, exist_ok=True)
        if text is None:
            text = json.dumps({"name": name, "pluginID": plugin_id, "crashUrl": url, "apiKey": api_key})
        (folder / file_name).write_bytes(text.encode() if isinstance(text, str) else text)

    def add_dump(self, folder_index, file_name, source="minidump2.dmp", mtime=None):
        folder = self.crash_dump_folders[folder_index]
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / file_name
        data = (MINIDUMPS / source).read_bytes() if isinstance(source, str) else source
        target.write_bytes(data)
        if mtime is not None:
            os.utime(target, ns=(mtime, mtime))
        return target

    def read_ledger(self):
        return self.ledger.read_bytes() if self.ledger.exists() else None

    def roots(self):
        return [self.profile, self.appdata, self.programdata, self.temp]

    def snapshot(self):
        """Every file under the sandbox's folders, with its bytes."""
        files = {}
        for root in self.roots():
            if not root.exists():
                continue
            for path in sorted(root.rglob("*")):
                if path.is_file() and not path.is_symlink():
                    files[path] = path.read_bytes()
        return files


class NativeProgram:
    name = "native"

    def __init__(self, build):
        self.executable = Path(build) / "bin" / "crashreporter"
        self.tool = Path(build) / "bin" / "crashreporter_testtool"
        self._root = None

    def new_sandbox(self):
        if self._root:
            shutil.rmtree(self._root, ignore_errors=True)
        self._root = Path(tempfile.mkdtemp(prefix="crashreporter-e2e-"))
        atexit.register(shutil.rmtree, self._root, True)
        for sub in ("home", "appdata", "programdata", "tmp", "run"):
            (self._root / sub).mkdir()
        return Sandbox(self._root / "home", self._root / "appdata", self._root / "programdata", self._root / "tmp")

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "XDG_CONFIG_DIRS")}
        env.update(no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")  # the server is on loopback
        if self._root is None:  # no sandbox: the tool alone
            return env
        env.update(
            HOME=str(self._root / "home"),
            XDG_CONFIG_HOME=str(self._root / "appdata"),
            XDG_CONFIG_DIRS=str(self._root / "programdata"),
            TMPDIR=str(self._root / "tmp"),
            XDG_RUNTIME_DIR=str(self._root / "run"),
        )
        env.update(extra or {})
        return env

    def lock_file(self):
        return self._root / "run" / f"com.vostel.crashreporter.singleinstance-{os.getuid()}.lock"

    def command(self, executable, args):
        return [str(executable), *args]

    def program_path(self, host_path):
        return str(host_path)

    def tool_path(self, host_path):
        return str(host_path)


class WineProgram:
    name = "windows"
    _prefix = None

    def __init__(self, build):
        self.executable = Path(build) / "bin" / "CrashReporter.exe"
        self.tool = Path(build) / "bin" / "crashreporter_testtool.exe"
        self.prefix = self._shared_prefix()
        users = [p.name for p in (self.prefix / "drive_c" / "users").iterdir() if p.name != "Public"]
        self.user = users[0]

    @classmethod
    def _shared_prefix(cls):
        if cls._prefix:
            return cls._prefix
        prefix = Path(tempfile.mkdtemp(prefix="crashreporter-wine-"))
        env = cls._wine_environment(prefix)
        # The server daemonises and would hold any pipe it inherited: give it none.
        subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        with open(prefix.parent / (prefix.name + ".boot.log"), "wb") as log:
            subprocess.run([wine_loader(), "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, check=True, timeout=300)

        def finish():
            subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            shutil.rmtree(prefix, ignore_errors=True)

        atexit.register(finish)
        cls._prefix = prefix
        return prefix

    @staticmethod
    def _wine_environment(prefix):
        env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
        env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        return env

    def new_sandbox(self):
        drive = self.prefix / "drive_c"
        profile = drive / "users" / self.user
        # Wine links Documents (and Desktop) to $HOME: make them folders of the prefix.
        for linked in ("Documents", "Desktop"):
            path = profile / linked
            if path.is_symlink() or path.is_file():
                path.unlink()
            elif path.exists():
                shutil.rmtree(path)
            path.mkdir()
        for folder in (
            profile / "AppData" / "Local" / "CrashDumps",
            profile / "AppData" / "Roaming" / "Ableton",
            profile / "AppData" / "Roaming" / "Vostel Software",
            drive / "ProgramData" / "Vostel Software",
        ):
            if folder.is_symlink() or folder.is_file():
                folder.unlink()
            elif folder.exists():
                shutil.rmtree(folder)
        temp = profile / "Temp"
        if temp.exists():
            for entry in temp.iterdir():
                if entry.is_dir() and not entry.is_symlink():
                    shutil.rmtree(entry)
                else:
                    entry.unlink()
        return Sandbox(profile, profile / "AppData" / "Roaming", drive / "ProgramData", temp)

    def environment(self, extra=None):
        env = self._wine_environment(self.prefix)
        env.update(extra or {})
        return env

    def command(self, executable, args):
        return [wine_loader(), str(executable), *args]

    def program_path(self, host_path):
        relative = Path(host_path).relative_to(self.prefix / "drive_c")
        return "C:\\" + "\\".join(relative.parts)

    def tool_path(self, host_path):
        return "Z:" + str(Path(host_path)).replace("/", "\\")


def current_program():
    kind = os.environ.get("CRASHREPORTER_PROGRAM", "native")
    build = os.environ.get("CRASHREPORTER_BUILD") or str(REPO / "build" / kind)
    return WineProgram(build) if kind == "windows" else NativeProgram(build)


def run_program(program, args=(), env=None, timeout=120, preexec_fn=None, executable=None):
    """Runs the program once; output goes to files so that no daemon can hold a pipe."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
        start = time.monotonic()
        completed = subprocess.run(program.command(executable or program.executable, list(args)),
                                   env=program.environment(env), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   timeout=timeout, preexec_fn=preexec_fn, check=False)
        elapsed = time.monotonic() - start
        err.seek(0)
        return Result(completed.returncode, err.read(), elapsed)


def start_program(program, env=None):
    err = tempfile.TemporaryFile()
    process = subprocess.Popen(program.command(program.executable, []), env=program.environment(env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    process.stderr_file = err
    return process


def run_tool(program, *args, timeout=120):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        completed = subprocess.run(program.command(program.tool, list(args)), env=program.environment(),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout, check=False)
        out.seek(0)
        err.seek(0)
        return completed.returncode, out.read(), err.read()


class ReceivedRequest:
    def __init__(self, request_line, headers, body, path):
        self.request_line = request_line
        self.headers = headers  # [(name, value)] in wire order
        self.body = body
        self.path = path

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def form(self):
        """The multipart body parsed by Python's email package: [(name, filename, content_type, bytes)]."""
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.header("Content-Type").encode() + b"\r\n\r\n" + self.body)
        assert message.is_multipart(), "body is not multipart"
        parts = []
        for part in message.iter_parts():
            parts.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                          part.get_content_type() if part.get("Content-Type") else None,
                          part.get_payload(decode=True)))
        return parts


class Trickle:
    """An answer for ReceivingServer that arrives a blank at a time until `release` is set."""

    def __init__(self, release, status=200, payload=b'{"status":"success"}'):
        self.release = release
        self.status = status
        self.payload = payload


class ReceivingServer:
    """A loopback HTTP server that records every request raw and answers as told.

    `answer(request)` returns (status, body bytes), a Trickle, or None to accept
    the request and never answer (the connection is held until the server stops).
    """

    def __init__(self, answer=None, tls_context=None):
        self.requests = []
        self.answer = answer or (lambda request: (200, b'{"status":"success"}'))
        self._release = threading.Event()
        self.request_seen = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                request = ReceivedRequest(self.requestline, list(self.headers.items()), body, self.path)
                server.requests.append(request)
                server.request_seen.set()
                reply = server.answer(request)
                if reply is None:
                    server._release.wait(30)
                    self.close_connection = True
                    return
                if isinstance(reply, Trickle):
                    # An answer that is on its way: a blank every half second keeps
                    # the client waiting, as it may for up to 30 s, until released.
                    self.send_response(reply.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    while not reply.release.wait(0.5):
                        self.wfile.write(b"1\r\n \r\n")
                        self.wfile.flush()
                    self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(reply.payload), reply.payload))
                    return
                status, payload = reply
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls_context:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path="/upload", scheme="http", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def zip_entries(data):
    """(name, bytes) of every entry, read and CRC-checked by Python's zipfile."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.testzip() is None, "bad CRC in the archive"
        return [(info.filename, archive.read(info)) for info in archive.infolist()]


class StreamedRequest:
    """One request as a StreamingReceiver took it: the body lies in a file."""

    def __init__(self, request_line, headers, body_path):
        self.request_line = request_line
        self.headers = headers  # [(name, value)] in wire order
        self.body_path = body_path
        self.body_length = 0
        self.received = 0  # body bytes taken so far, while the body comes in
        self.body_complete = False
        self.body_end = None  # monotonic time the last body byte arrived
        self.closed = threading.Event()
        self.closed_at = None  # monotonic time the client closed the connection

    @property
    def path(self):
        return self.request_line.split(" ")[1]

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def boundary(self):
        content_type = self.header("Content-Type")
        prefix = "multipart/form-data; boundary="
        assert content_type.startswith(prefix), content_type
        return content_type[len(prefix):]

    def form(self):
        """The body parsed by Werkzeug's streaming form parser: ([(name, value bytes)],
        [(field, filename, content type, path of the file's bytes)])."""
        import werkzeug.formparser
        folder = Path(self.body_path).parent
        made = []

        def stream_factory(total_content_length=None, content_type=None, filename=None, content_length=None):
            target = open(folder / f"part-{len(made)}.bin", "w+b")
            made.append(target)
            return target

        parser = werkzeug.formparser.MultiPartParser(stream_factory=stream_factory, max_form_parts=100)
        with open(self.body_path, "rb") as body:
            fields, files = parser.parse(body, self.boundary().encode(), self.body_length)
        texts = [(name, value.encode("latin-1")) for name, value in fields.items(multi=True)]
        parts = []
        for field, storage in files.items(multi=True):
            storage.stream.flush()
            parts.append((field, storage.filename, storage.content_type, Path(storage.stream.name)))
        for target in made:
            target.close()
        return texts, parts

    def file_part_span(self):
        """(offset, length) of the file part's bytes in the body, from the prefix's
        end (the file part's blank line) and the closing delimiter."""
        with open(self.body_path, "rb") as body:
            head = body.read(1 << 16)
        marker = b"Content-Type: application/zip\r\n\r\n"
        start = head.index(marker) + len(marker)
        closing = b"\r\n--" + self.boundary().encode() + b"--\r\n"
        with open(self.body_path, "rb") as body:
            body.seek(self.body_length - len(closing))
            assert body.read() == closing, "the body does not end with the closing delimiter"
        return start, self.body_length - len(closing) - start

    def copy_file_part(self, target):
        """Writes the file part's bytes to `target` without holding them in memory."""
        offset, length = self.file_part_span()
        with open(self.body_path, "rb") as body, open(target, "wb") as out:
            body.seek(offset)
            while length:
                piece = body.read(min(length, 1 << 20))
                assert piece, "body shorter than its parts"
                out.write(piece)
                length -= len(piece)
        return Path(target)


class StreamingReceiver:
    """A loopback HTTP/1.1 server that streams each request body to a file and
    answers as told, with the times a body ended and its connection closed.

    `answer(request)` returns bytes (the whole reply, head included), None to
    stay silent, or an iterable of (delay in seconds, bytes) sent in turn.
    """

    def __init__(self, folder, answer=None, hold=60):
        self.folder = Path(folder)
        self.requests = []
        self.answer = answer or (lambda request: reply(200, b'{"status":"success"}'))
        self.hold = hold
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self.request_seen = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, path="/upload"):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._listener.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection):
        with connection:
            connection.settimeout(self.hold)
            data = b""
            request = None
            try:
                while True:  # one request after another while the client keeps the connection
                    while b"\r\n\r\n" not in data:
                        piece = connection.recv(65536)
                        if not piece:
                            raise EOFError
                        data += piece
                    head, _, data = data.partition(b"\r\n\r\n")
                    lines = head.decode("latin-1").split("\r\n")
                    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
                    request = StreamedRequest(lines[0], headers, self.folder / f"body-{len(self.requests)}.bin")
                    self.requests.append(request)
                    length = int(request.header("Content-Length") or 0)
                    with open(request.body_path, "wb") as body:
                        body.write(data[:length])
                        received = len(data[:length])
                        data = data[length:]
                        while received < length:
                            piece = connection.recv(min(1 << 20, length - received))
                            if not piece:
                                break
                            body.write(piece)
                            received += len(piece)
                            request.received = received
                    request.body_length = received
                    request.body_complete = received == length
                    request.body_end = time.monotonic()
                    self.request_seen.set()
                    if not request.body_complete:
                        raise EOFError
                    answer = self.answer(request)
                    if isinstance(answer, (bytes, bytearray)):
                        connection.sendall(answer)
                        request.closed_at = time.monotonic()
                        request.closed.set()
                        continue
                    if answer is not None:
                        for delay, piece in answer:
                            if self._stop.wait(delay):
                                break
                            connection.sendall(piece)
                    # Wait for the client to give up: its close is what is timed.
                    while connection.recv(65536):
                        pass
                    raise EOFError
            except (OSError, EOFError):
                pass
            if request is not None and not request.closed.is_set():
                request.closed_at = time.monotonic()
                request.closed.set()


def reply(status, payload, extra_headers=b""):
    """A whole HTTP/1.1 reply with a Content-Length."""
    return (b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
            % (status, len(payload), extra_headers)) + payload


def sparse_minidump(path, size, source="minidump2.dmp"):
    """A real minidump extended to `size` bytes by a hole: inspection reads only
    its head, so the verdict is that of the source dump."""
    data = (MINIDUMPS / source).read_bytes()
    with open(path, "wb") as out:
        out.write(data)
        out.truncate(size)
    return Path(path)
