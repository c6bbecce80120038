"""Symbol servers, end to end: the real receiver asks a loopback symbol server
(Python's http.server over a folder in the symbol-server layout) for the Wine
system DLLs that the test plug-in's crashes load, checks what comes back, keeps
it in its store, and walks through it with its unwind data.

The served files are Debian's wine64 DLLs, real PE files whose TimeDateStamp
and SizeOfImage match the dumps' module records; their paths are computed here
from their own headers with struct. The compressed form is made with gcab."""

import http.server
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import threading
import time
import unittest
from pathlib import Path

import receiver_harness as rh
import test_symbols_tool

PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or rh.REPO / "build" / "crash_plugin")
WINE_DLLS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
SERVED = ["msvcrt.dll", "ntdll.dll", "kernel32.dll", "kernelbase.dll", "ucrtbase.dll"]


def pe_identifier(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    time_date_stamp = struct.unpack_from("<I", data, pe + 8)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]
    return f"{time_date_stamp:08X}{size_of_image:x}"


def identifier_of(name):
    return pe_identifier((WINE_DLLS / name).read_bytes())


class SymbolServer:
    """A loopback symbol server over `folder`; it records every GET path. With
    trickle, every answer is a byte a second for as long as the client stays."""

    def __init__(self, folder, trickle=False):
        self.folder = Path(folder)
        self.requests = []
        self.trickling = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                if trickle:
                    self.send_response(200)
                    self.send_header("Content-Length", "1000000")
                    self.end_headers()
                    server.trickling += 1
                    try:
                        for _ in range(600):
                            self.wfile.write(b"M")
                            self.wfile.flush()
                            time.sleep(1)
                    except OSError:
                        pass
                    finally:
                        server.trickling -= 1
                    return
                target = (server.folder / self.path.lstrip("/")).resolve()
                if server.folder.resolve() not in target.parents or not target.is_file():
                    self.send_error(404)
                    return
                data = target.read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/download/symbols"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def fetched(self):
        return [path for path in self.requests if path.startswith("/download/symbols/")]


def symbol_folder(root, cabinets=False, files=None):
    """The symbol-server layout: <name>/<id>/<name>, or only <name>/<id>/<nam_> made by gcab."""
    root = Path(root) / "download" / "symbols"
    for served, source in (files if files is not None else {name: WINE_DLLS / name for name in SERVED}).items():
        folder = root / served / identifier_of(served)
        folder.mkdir(parents=True, exist_ok=True)
        if cabinets:
            copy = folder / "staging" / served
            copy.parent.mkdir()
            shutil.copyfile(source, copy)
            subprocess.run(["gcab", "-c", "-z", "-n", str(folder / (served[:-1] + "_")), str(copy)], check=True)
            shutil.rmtree(copy.parent)
        else:
            shutil.copyfile(source, folder / served)
    return Path(root).parents[1]


def pdb_identity(path):
    """The PDB's GUID (as stored) and age, read with struct from its MSF streams."""
    data = path.read_bytes()
    info = test_symbols_tool.msf_stream(data, 1)  # PDB info stream: version, signature, age, GUID
    age = struct.unpack_from("<I", test_symbols_tool.msf_stream(data, 3), 8)[0]  # the DBI stream's age
    return info[12:28], age, test_symbols_tool.pdb_path(path).split("/")[2]


def dump_in_system_module(module_path, pdb_name, guid, age, base=0x7FFB12340000, size=0x80000):
    """A minidump whose crash context stops in one module of the Windows folder,
    whose CodeView record names `pdb_name` with this GUID and age."""
    name = module_path.encode("utf-16-le")
    codeview = b"RSDS" + guid + struct.pack("<I", age) + pdb_name.encode() + b"\0"
    header_size, directory_size = 32, 2 * 12
    module_list_rva = header_size + directory_size
    exception_rva = module_list_rva + 4 + 108
    name_rva = exception_rva + 168
    codeview_rva = name_rva + 4 + len(name) + 2
    context_rva = codeview_rva + len(codeview)
    module = bytearray(struct.pack("<QIIII", base, size, 0, 0x5F00AA00, name_rva) + b"\0" * (108 - 24))
    struct.pack_into("<II", module, 76, len(codeview), codeview_rva)  # MINIDUMP_MODULE.CvRecord
    context = bytearray(1232)  # CONTEXT (x86-64)
    struct.pack_into("<I", context, 0x30, 0x10001F)  # ContextFlags: CONTEXT_AMD64 | full
    struct.pack_into("<Q", context, 0xF8, base + 0x1234)  # Rip
    exception = struct.pack("<II", 1, 0) + struct.pack("<IIQQ", 0xC0000005, 0, 0, base + 0x1234)
    exception += b"\0" * (160 - len(exception)) + struct.pack("<II", len(context), context_rva)
    header = struct.pack("<IIIIIIQ", 0x504D444D, 0xA793, 2, header_size, 0, 0, 0)
    directory = struct.pack("<III", 4, 4 + 108, module_list_rva) + struct.pack("<III", 6, 168, exception_rva)
    return (header + directory + struct.pack("<I", 1) + bytes(module) + exception + struct.pack("<I", len(name)) +
            name + b"\0\0" + codeview + bytes(context))


@unittest.skipUnless((PLUGIN / "dumps" / "memcpy-1.0.dmp").is_file() and Path(rh.RECEIVER).is_file()
                     and (WINE_DLLS / "msvcrt.dll").is_file() and shutil.which("gcab"),
                     "needs the native build, the crash_plugin fixtures, wine64's DLLs and gcab")
class SymbolServers(unittest.TestCase):
    def start(self, servers, **extra):
        self.servers = servers
        for server in servers:
            self.addCleanup(server.stop)
        config = {"symbolServers": [server.url() for server in servers], "minFreeDiskBytes": 0}
        config.update(extra)
        self.receiver = rh.Receiver(extra=config).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)

    def folder(self, **options):
        made = Path(rh.tempfile.mkdtemp(prefix="crashreporter-symbol-server-"))
        self.addCleanup(shutil.rmtree, made, True)
        return symbol_folder(made, **options)

    def send(self, dump):
        data = (PLUGIN / "dumps" / f"{dump}.dmp").read_bytes()
        status, answer = self.receiver.upload(*rh.form_body(rh.zip_archive([(f"crash_host.exe.{dump}.dmp", data)])))
        self.assertEqual(status, 200, answer)
        return rh.sha256(data)

    def crash(self, digest):
        status, _, body = self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def settled(self, digest, until=lambda answer: True, timeout=120):
        """The crash once processed, with nothing left being fetched, twice in a row."""
        deadline = time.monotonic() + timeout
        calm = 0
        while time.monotonic() < deadline:
            answer = self.crash(digest)
            requests = sum(len(server.requests) for server in self.servers)
            quiet = answer["state"] == "done" and not answer["fetchingSymbols"] and until(answer)
            calm = calm + 1 if quiet and requests == getattr(self, "_seen", None) else 0
            self._seen = requests
            if calm >= 3:
                return answer
            time.sleep(0.3)
        self.fail(f"not settled: {self.crash(digest)}\n{self.receiver.log()}")

    def assert_walked_through_fetched_files(self, answer):
        frames = answer["frames"]
        modules = [frame["module"] for frame in frames]
        self.assertEqual(modules[0], "msvcrt.dll", frames)
        self.assertIn("crash_plugin.dll", modules, frames)
        # Down to the plug-in, every frame from the context or msvcrt.dll's own unwind data: no scan.
        upto = modules.index("crash_plugin.dll")
        self.assertEqual([frame["trust"] for frame in frames[:upto + 1]], ["context"] + ["cfi"] * upto, frames)
        stored = self.receiver.storage / "symbols" / "msvcrt.dll" / identifier_of("msvcrt.dll") / "msvcrt.dll"
        self.assertEqual(stored.read_bytes(), (WINE_DLLS / "msvcrt.dll").read_bytes())
        # Served to debuggers from the store like an uploaded file.
        status, _, body = self.receiver.request(
            "GET", f"/symbols/msvcrt.dll/{identifier_of('msvcrt.dll')}/msvcrt.dll", headers=rh.BEARER)
        self.assertEqual((status, body == stored.read_bytes()), (200, True))

    def test_system_files_are_fetched_checked_kept_and_asked_for_once(self):
        missing = SymbolServer(self.folder(files={}))
        plain = SymbolServer(self.folder())
        self.start([missing, plain])
        memcpy = self.send("memcpy-1.0")
        answer = self.settled(memcpy, until=lambda a: a["frames"] and a["frames"][0]["trust"] == "context"
                              and "cfi" in [f["trust"] for f in a["frames"][:2]])
        self.assert_walked_through_fetched_files(answer)
        msvcrt = f"/download/symbols/msvcrt.dll/{identifier_of('msvcrt.dll')}/msvcrt.dll"
        # Asked in order: the first server (404 for the plain and the compressed form), then the second.
        self.assertEqual(missing.fetched()[:2], [msvcrt, msvcrt[:-1] + "_"], missing.requests)
        self.assertIn(msvcrt, plain.fetched())
        self.assertIn("fetched msvcrt.dll/", self.receiver.log())

        # More crashes loading the same modules ask the servers for nothing new.
        self.settled(self.send("null-write-1.0"))
        asked = (list(missing.requests), list(plain.requests))
        for dump in ("null-write-1.1", "null-write-1.2"):
            self.settled(self.send(dump))
        self.assertEqual((missing.requests, plain.requests), asked)
        served = [path for path in plain.fetched()]
        self.assertEqual(len(served), len(set(served)), served)

    def test_cabinets_only(self):
        cabinets = SymbolServer(self.folder(cabinets=True))
        self.start([cabinets])
        memcpy = self.send("memcpy-1.0")
        answer = self.settled(memcpy, until=lambda a: "cfi" in [f["trust"] for f in a["frames"][:2]])
        self.assert_walked_through_fetched_files(answer)
        # Wine's msvcrt.dll has no PDB: its binary is what the store holds now.
        self.assertIn("msvcrt.dll\tbinary", "\n".join(m["name"].split("\\")[-1].lower() + "\t" + m["symbols"]
                                                     for m in answer["modules"]))
        identifier = identifier_of("msvcrt.dll")
        self.assertEqual(cabinets.fetched()[:2], [f"/download/symbols/msvcrt.dll/{identifier}/msvcrt.dll",
                                                  f"/download/symbols/msvcrt.dll/{identifier}/msvcrt.dl_"])

    def test_a_wrong_file_and_one_too_large_are_dropped_and_the_miss_remembered(self):
        # kernel32.dll's bytes under msvcrt.dll's path; then the right file, over maxSymbolBytes.
        wrong = SymbolServer(self.folder(files={"msvcrt.dll": WINE_DLLS / "kernel32.dll"}))
        plain = SymbolServer(self.folder())
        self.start([wrong, plain], maxSymbolBytes=3 * 1024 * 1024)
        memcpy = self.send("memcpy-1.0")
        answer = self.settled(memcpy)
        self.assertEqual(answer["frames"][1]["trust"], "scan", answer["frames"])
        self.assertFalse((self.receiver.storage / "symbols" / "msvcrt.dll").exists())
        self.assertIn("not the one in its path", self.receiver.log())
        key = f"msvcrt.dll/{identifier_of('msvcrt.dll')}"
        with sqlite3.connect(self.receiver.storage / "index.sqlite3") as db:
            state, until = db.execute("SELECT state, until_ms FROM symbol_fetches WHERE symbol_key = ?",
                                      (key,)).fetchone()
        self.assertEqual(state, "missed")
        self.assertGreater(until, time.time() * 1000 + 23 * 3600 * 1000)  # symbolServerMissHours: 24
        # The plain server's copy was cut at the cap, never kept.
        self.assertIn(f"/download/symbols/{key}/msvcrt.dll", plain.fetched())
        self.assertIn(f"no server has {key}", self.receiver.log())

    def test_a_system_module_pdb_is_fetched_by_guid_and_age(self):
        # The test plug-in's PDB stands in for a Windows PDB: its GUID and age are what the dump names.
        pdb = PLUGIN / "1.0" / "crash_plugin.pdb"
        guid, age, identifier = pdb_identity(pdb)
        root = Path(self.folder(files={}))
        served = root / "download" / "symbols" / "winsys.pdb" / identifier / "winsys.pdb"
        served.parent.mkdir(parents=True)
        shutil.copyfile(pdb, served)
        self.start([SymbolServer(root)])
        dump = dump_in_system_module("C:\\Windows\\System32\\WinSys.dll", "winsys.pdb", guid, age)
        status, answer = self.receiver.upload(*rh.form_body(rh.zip_archive([("host.exe.1.dmp", dump)])))
        self.assertEqual(status, 200, answer)
        self.settled(rh.sha256(dump))
        stored = self.receiver.storage / "symbols" / "winsys.pdb" / identifier / "winsys.pdb"
        self.assertEqual(stored.read_bytes(), pdb.read_bytes(), self.receiver.log())
        asked = self.servers[0].fetched()
        self.assertIn(f"/download/symbols/winsys.pdb/{identifier}/winsys.pdb", asked)
        # The binary too, by TimeDateStamp and SizeOfImage, as written and then in lower case: no server has it.
        self.assertIn("/download/symbols/WinSys.dll/5F00AA0080000/WinSys.dll", asked)
        self.assertIn("/download/symbols/winsys.dll/5F00AA0080000/winsys.dl_", asked)
        self.assertIn("no server has WinSys.dll/5F00AA0080000", self.receiver.log())

    def test_a_trickling_server_holds_neither_the_crash_nor_the_pages(self):
        trickle = SymbolServer(self.folder(), trickle=True)
        plain = SymbolServer(self.folder())
        self.start([trickle, plain], symbolServerTimeoutSeconds=3)
        started = time.monotonic()
        memcpy = self.send("memcpy-1.0")
        key = f"msvcrt.dll/{identifier_of('msvcrt.dll')}"
        # While the trickle lasts, the crash is processed and says what is being fetched; pages answer.
        deadline = time.monotonic() + 30
        while not trickle.trickling and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(trickle.trickling)
        answer = self.crash(memcpy)
        self.assertEqual((answer["state"], answer["fetchingSymbols"]), ("done", [key]), answer)
        # The module list says so too; the other system modules are missing.
        symbols = {module["name"].split("\\")[-1].lower(): module["symbols"] for module in answer["modules"]}
        self.assertEqual((symbols["msvcrt.dll"], symbols["ntdll.dll"]), ("fetching", "missing"), symbols)
        status, _, page = self.receiver.request("GET", f"/crash/{memcpy}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertIn(b'id="fetching"', page)
        self.assertIn(b'<span class="mark symbols-fetching"', page)
        self.assertEqual(self.receiver.request("GET", "/", headers=rh.BEARER)[0], 200)
        self.assertTrue(trickle.trickling, "the pages answered while the fetch trickled")
        # The trickle is given up at the per-request limit, the server skipped, the next one asked.
        answer = self.settled(memcpy, until=lambda a: "cfi" in [f["trust"] for f in a["frames"][:2]])
        self.assert_walked_through_fetched_files(answer)
        # Wine's msvcrt.dll has no PDB: its binary is what the store holds now.
        self.assertIn("msvcrt.dll\tbinary", "\n".join(m["name"].split("\\")[-1].lower() + "\t" + m["symbols"]
                                                     for m in answer["modules"]))
        self.assertIn("failed (Timeout", self.receiver.log())
        self.assertEqual(len(trickle.requests), 1, trickle.requests)  # skipped for 5 minutes after it failed
        self.assertLess(time.monotonic() - started, 60)


if __name__ == "__main__":
    unittest.main()
