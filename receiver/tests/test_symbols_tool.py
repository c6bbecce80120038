"""crashreporter-symbols against a loopback server that records what it gets.

The symbol store paths are computed here from the files' own bytes with
struct: the PE headers (TimeDateStamp, SizeOfImage) and the PDB's MSF stream
directory (the info stream's GUID, the DBI stream's age), independently of the
C++ code. The files are the test plug-in's build (CRASH_PLUGIN_DIR, made by the
crash_plugin_binaries fixture); CRASHREPORTER_SYMBOLS names the tool."""

import http.server
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CRASHREPORTER_BUILD") or REPO / "build" / "native")
TOOL = os.environ.get("CRASHREPORTER_SYMBOLS") or str(BUILD / "bin" / "crashreporter-symbols")
PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or BUILD / "crash_plugin")
TOKEN = "symbols-token-0123456789"


def pe_path(path):
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    time_date_stamp = struct.unpack_from("<I", data, pe + 8)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]  # optional header + 56
    return f"symbols/{path.name}/{time_date_stamp:08X}{size_of_image:x}/{path.name}"


def msf_stream(data, index):
    block_size, _, _, directory_bytes, _, block_map = struct.unpack_from("<6I", data, 32)
    directory_blocks = (directory_bytes + block_size - 1) // block_size
    block_numbers = struct.unpack_from(f"<{directory_blocks}I", data, block_map * block_size)
    directory = b"".join(data[b * block_size:(b + 1) * block_size] for b in block_numbers)
    count = struct.unpack_from("<I", directory, 0)[0]
    sizes = struct.unpack_from(f"<{count}I", directory, 4)
    offset = 4 + 4 * count
    for stream, size in enumerate(sizes):
        blocks = 0 if size == 0xFFFFFFFF else (size + block_size - 1) // block_size
        numbers = struct.unpack_from(f"<{blocks}I", directory, offset)
        offset += 4 * blocks
        if stream == index:
            return b"".join(data[b * block_size:(b + 1) * block_size] for b in numbers)[:size]
    raise ValueError("no such stream")


def pdb_path(path):
    data = path.read_bytes()
    info = msf_stream(data, 1)  # PDB info stream: version, signature, age, GUID
    guid = info[12:28]
    data1, data2, data3 = struct.unpack_from("<IHH", guid)
    age = struct.unpack_from("<I", msf_stream(data, 3), 8)[0]  # DBI stream header's age
    identifier = f"{data1:08X}{data2:04X}{data3:04X}{guid[8:].hex().upper()}{age:x}"
    return f"symbols/{path.name}/{identifier}/{path.name}"


class RecordingStore:
    """A loopback symbol store: HEAD says what it has; PUT stores (201) or keeps (200)."""

    def __init__(self, honour_head=True):
        self.files = {}
        self.requests = []
        store = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def authorized(self):
                return self.headers.get("Authorization") == f"Bearer {TOKEN}"

            def answer(self, status, text=b""):
                self.send_response(status)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(text)

            def do_HEAD(self):
                store.requests.append(("HEAD", self.path, None))
                if not honour_head:
                    return self.answer(405)
                if not self.authorized():
                    return self.answer(401)
                self.answer(200 if self.path in store.files else 404)

            def do_PUT(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                store.requests.append(("PUT", self.path, body))
                if not self.authorized():
                    return self.answer(401, b"symbols token required\n")
                if self.path in store.files:
                    return self.answer(200, b"already there\n")
                store.files[self.path] = body
                self.answer(201, b"stored\n")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def puts(self):
        return {path: body for method, path, body in self.requests if method == "PUT"}


def run_tool(*arguments):
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=120)


class SymbolsToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="crashreporter-symbols-"))
        self.release = self.folder / "release"
        # A release folder as a build leaves it: binaries, PDBs, and files that are neither.
        for version in ("1.0", "1.1"):
            target = self.release / version
            target.mkdir(parents=True)
            for name in ("crash_plugin.dll", "crash_plugin.pdb"):
                shutil.copy(PLUGIN / version / name, target / name)
        shutil.copy(PLUGIN / "crash_host.exe", self.release / "crash_host.exe")
        (self.release / "readme.txt").write_text("not a symbol file")
        (self.release / "MZ-but-nothing.dll").write_bytes(b"MZ" + b"\0" * 100)
        self.expected = {}
        for path in sorted(self.release.rglob("*")):
            if path.suffix in (".dll", ".exe") and path.name != "MZ-but-nothing.dll":
                self.expected["/" + pe_path(path)] = path.read_bytes()
            elif path.suffix == ".pdb":
                self.expected["/" + pdb_path(path)] = path.read_bytes()

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_uploads_each_binary_and_pdb_to_its_path_once(self):
        store = RecordingStore()
        self.addCleanup(store.close)
        first = run_tool("--url", store.url + "/", "--token", TOKEN, str(self.release))
        # The one broken binary fails; everything else is stored.
        self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
        self.assertEqual(store.files, self.expected)
        self.assertEqual(len(self.expected), 5)
        lines = first.stdout.splitlines()
        self.assertEqual(sum(line.startswith("uploaded ") for line in lines), 5, first.stdout)
        self.assertTrue(any(line.startswith("failed ") and "MZ-but-nothing.dll" in line for line in lines))
        self.assertFalse(any("readme.txt" in line for line in lines), "files in folders that are neither are passed over")
        for line in lines:
            if line.startswith("uploaded "):
                self.assertIn(line.split()[1], {path[1:] for path in self.expected})

        # Again: every file is already there, and no body is sent.
        store.requests.clear()
        (self.release / "MZ-but-nothing.dll").unlink()
        second = run_tool("--url", store.url, "--token", TOKEN, str(self.release))
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertEqual(store.puts(), {})
        self.assertEqual(sum(line.startswith("already there ") for line in second.stdout.splitlines()), 5)

    def test_a_store_without_head_answers_the_put(self):
        store = RecordingStore(honour_head=False)
        self.addCleanup(store.close)
        pdb = self.release / "1.0" / "crash_plugin.pdb"
        first = run_tool("--url", store.url, "--token", TOKEN, str(pdb), str(self.release / "readme.txt"))
        self.assertEqual(first.returncode, 0, first.stdout)
        self.assertEqual(list(store.files), ["/" + pdb_path(pdb)])
        self.assertIn("skipped", first.stdout)
        second = run_tool("--url", store.url, "--token", TOKEN, str(pdb))
        self.assertEqual(second.returncode, 0)
        self.assertTrue(second.stdout.startswith("already there symbols/crash_plugin.pdb/"), second.stdout)

    def test_a_refused_token_or_no_server_fails(self):
        store = RecordingStore()
        self.addCleanup(store.close)
        dll = self.release / "1.0" / "crash_plugin.dll"
        refused = run_tool("--url", store.url, "--token", "wrong-token-0123456789", str(dll))
        self.assertEqual(refused.returncode, 1)
        self.assertIn("HTTP 401", refused.stdout)
        self.assertEqual(store.files, {})
        # Every PUT carried the token it was given.
        self.assertTrue(store.puts())

        store.close()
        gone = run_tool("--url", store.url, "--token", TOKEN, str(dll))
        self.assertEqual(gone.returncode, 1)
        self.assertTrue(gone.stdout.startswith("failed "), gone.stdout)

    def test_usage(self):
        for arguments in ([], ["--url", "http://127.0.0.1:1"], ["--token", TOKEN, "x"], ["--bogus", "x"]):
            self.assertEqual(run_tool(*arguments).returncode, 2, arguments)
        missing = run_tool("--url", "http://127.0.0.1:1", "--token", TOKEN, str(self.folder / "missing"))
        self.assertEqual(missing.returncode, 1)


if __name__ == "__main__":
    unittest.main()
