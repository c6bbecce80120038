"""Real crashes of the test plug-in, end to end: the program (native, or the .exe
under Wine with CRASHREPORTER_PROGRAM=windows) uploads the dumps Wine wrote to
the real receiver, the plug-in's DLL and PDB go up with crashreporter-symbols
before or after, and the crash's API answer, its page in headless Chromium and
the inbox name the plug-in's functions and lines. The expected functions and
lines come from the plug-in's own source (its CRASH-LINE and CALL-LINE markers).

The plug-in's build and dumps come from the crash_plugin fixtures
(CRASH_PLUGIN_DIR, build/crash_plugin); the receiver and the tool from the
native build."""

import http.server
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

import receiver_harness as rh

sys.path.insert(0, str(rh.REPO / "tests" / "e2e"))
import harness  # noqa: E402

NATIVE = rh.REPO / "build" / "native"
PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or rh.REPO / "build" / "crash_plugin")
TOOL = os.environ.get("CRASHREPORTER_SYMBOLS") or str(NATIVE / "bin" / "crashreporter-symbols")
SOURCE = rh.REPO / "receiver" / "tests" / "crash_plugin" / "crash_plugin.cpp"
CHROMIUM = shutil.which("chromium")
SYMBOLS_TOKEN = "symbols-token-0123456789"
SCREENSHOTS = Path(os.environ.get("CRASHREPORTER_BUILD") or NATIVE)


def markers():
    found = {}
    for number, line in enumerate(SOURCE.read_text().splitlines(), start=1):
        match = re.search(r"// (CRASH-LINE|CALL-LINE) (.+)$", line)
        if match:
            found[match.group(1) + " " + match.group(2).strip()] = number
    return found


# The plug-in's frames each crash must show, innermost first: (function, marker
# of its line, inlined calls as (function, marker)).
EXPECTED = {
    "null-write": [("crash_plugin::mixVoices", "CALL-LINE null-write writeSample",
                    [("crash_plugin::writeSample", "CRASH-LINE null-write")]),
                   ("crash_plugin::renderBlock", "CALL-LINE null-write mixVoices", []),
                   ("crash_plugin::process", "CALL-LINE null-write renderBlock", [])],
    "memcpy": [("crash_plugin::loadPreset", "CALL-LINE memcpy memcpy", []),
               ("crash_plugin::applyPreset", "CALL-LINE memcpy loadPreset", []),
               ("crash_plugin::process", "CALL-LINE memcpy applyPreset", [])],
}


def chromium(*args, timeout=120):
    profile = Path(rh.tempfile.mkdtemp(prefix="crashreporter-chromium-"))
    try:
        return subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", f"--user-data-dir={profile}", *args],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, check=False)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


@unittest.skipUnless((PLUGIN / "dumps" / "null-write-1.0.dmp").is_file() and Path(rh.RECEIVER).is_file(),
                     "needs the native build with its crash_plugin fixtures")
class PluginCrashesEndToEnd(unittest.TestCase):
    def setUp(self):
        self.program = harness.current_program()
        self.box = self.program.new_sandbox()
        self.receiver = rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        # pluginID com.test.Reverb: the program sends the product "Reverb".
        self.box.register("plugin.json", "crash_plugin", "com.test.Reverb", self.receiver.url(),
                          api_key="key-reverb-1")

    def upload_symbols(self, version="1.0"):
        result = subprocess.run([TOOL, "--url", self.receiver.url(""), "--token", SYMBOLS_TOKEN,
                                 str(PLUGIN / version)], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def send_dump(self, kind, number):
        data = (PLUGIN / "dumps" / f"{kind}-1.0.dmp").read_bytes()
        self.box.add_dump(0, f"crash_host.exe.{number}.dmp", source=data)
        result = harness.run_program(self.program)
        self.assertEqual(result.returncode, 0, result.stderr)
        digest = rh.sha256(data)
        self.assertIn(digest + ".dmp", self.receiver.stored(), self.receiver.log())
        return digest

    def crash(self, digest, until=lambda answer: answer["state"] != "pending", timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            status, headers, body = self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers.get("Cache-Control"), "no-store")
            answer = json.loads(body)
            if until(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)

    def assert_plugin_frames(self, answer, kind):
        lines = markers()
        own = [frame for frame in answer["frames"] if frame["module"] == "crash_plugin.dll"]
        expected = EXPECTED[kind]
        self.assertGreaterEqual(len(own), len(expected), answer["frames"])
        for frame, (function, marker, inlined) in zip(own, expected):
            self.assertEqual((frame["function"], frame["line"]), (function, lines[marker]), frame)
            self.assertTrue(frame["file"].endswith("crash_plugin.cpp"), frame)
            self.assertEqual([(call["function"], call["line"]) for call in frame["inlined"]],
                             [(name, lines[mark]) for name, mark in inlined])
        # Callers in the plug-in come from its own unwind data, not from a scan.
        self.assertEqual({frame["trust"] for frame in own[1:len(expected)]}, {"cfi"})
        for field in ("module", "moduleOffset", "address", "function", "file", "line", "inlined", "trust"):
            self.assertIn(field, answer["frames"][0])

    def test_symbols_uploaded_before_the_crash_name_its_functions_and_lines(self):
        first = self.upload_symbols()
        uploaded = [line.split()[1] for line in first.splitlines() if line.startswith("uploaded ")]
        self.assertEqual(sorted(Path(path).name for path in uploaded), ["crash_plugin.dll", "crash_plugin.pdb"], first)
        # Run again: both are in the store already, nothing is sent twice. The
        # tool asks HEAD with the symbols token first, so no PUT reaches the receiver.
        puts = self.receiver.log().count(" PUT /symbols/")
        self.assertEqual(puts, 2, self.receiver.log())
        again = self.upload_symbols()
        self.assertEqual(len([line for line in again.splitlines() if line.startswith("already there ")]), 2, again)
        self.assertEqual(self.receiver.log().count(" PUT /symbols/"), puts, self.receiver.log())
        self.assertEqual(self.receiver.log().count(" HEAD /symbols/"), 4, self.receiver.log())
        # The symbols token answers HEAD only: the files themselves stay behind the page token.
        path = "/" + uploaded[0]
        bearer = {"Authorization": f"Bearer {SYMBOLS_TOKEN}"}
        self.assertEqual(self.receiver.request("HEAD", path, headers=bearer)[0], 200)
        self.assertEqual(self.receiver.request("GET", path, headers=bearer)[0], 401)
        self.assertEqual(self.receiver.request("HEAD", path, headers={"Authorization": "Bearer wrong-token-0123456"})[0],
                         401)

        digest = self.send_dump("null-write", 1)
        answer = self.crash(digest)
        self.assertEqual(answer["state"], "done", answer)
        self.assertEqual((answer["product"], answer["exception"]["name"]), ("Reverb", "EXCEPTION_ACCESS_VIOLATION"))
        self.assert_plugin_frames(answer, "null-write")
        self.assertEqual(answer["frames"][0]["trust"], "context")
        self.assertNotIn("crash_plugin.dll", [missing["module"] for missing in answer["missingSymbols"]])

        # A debugger pointed at the store gets the same files, with the page token only.
        pdb = PLUGIN / "1.0" / "crash_plugin.pdb"
        path = "/" + next(path for path in uploaded if path.endswith(".pdb"))
        status, _, body = self.receiver.request("GET", f"{path}", headers=rh.BEARER)
        self.assertEqual((status, body), (200, pdb.read_bytes()))
        self.assertEqual(self.receiver.request("GET", path)[0], 401)

    def test_symbols_uploaded_after_the_crash_process_it_again(self):
        digest = self.send_dump("memcpy", 2)
        before = self.crash(digest)
        self.assertEqual(before["state"], "done", before)
        # The crash is in the C runtime; without symbols the plug-in's frames have offsets only.
        self.assertEqual(before["frames"][0]["module"], "msvcrt.dll")
        own = [frame for frame in before["frames"] if frame["module"] == "crash_plugin.dll"]
        self.assertTrue(own and all(frame["function"] == "" for frame in own), before["frames"])
        self.assertIn("crash_plugin.dll", [missing["codeFile"] for missing in before["missingSymbols"]])

        self.upload_symbols()
        after = self.crash(digest, until=lambda answer: answer["state"] == "done" and any(
            frame["function"] for frame in answer["frames"]))
        self.assert_plugin_frames(after, "memcpy")
        self.assertEqual(after["arrivals"], 1)

        # The inbox files it under the plug-in, not under the runtime or the host.
        status, _, page = self.receiver.request("GET", f"/", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertIn(b"crash_plugin.dll", page)
        self.assertEqual(self.receiver.rows()[digest]["filed_module"], "crash_plugin.dll")

    @unittest.skipUnless(CHROMIUM, "chromium is not installed")
    def test_the_crash_page_in_a_browser_reads_like_a_call_stack(self):
        self.upload_symbols()
        digest = self.send_dump("null-write", 3)
        self.assertEqual(self.crash(digest)["state"], "done")
        # Chromium opens the page through a proxy that adds the page token as a Bearer header.
        proxy = rh.BearerProxy(self.receiver)
        self.addCleanup(proxy.close)
        url = proxy.url(f"/crash/{digest}")
        dom = chromium("--dump-dom", url).stdout.decode("utf-8", "replace")
        lines = markers()
        self.assertIn("Crash in <span class=\"mono\">crash_plugin.dll!crash_plugin::mixVoices", dom)
        table = dom[dom.index('id="frames"'):dom.index("</table>", dom.index('id="frames"'))]
        self.assertIn(f"crash_plugin.cpp:{lines['CALL-LINE null-write writeSample']}", table)
        self.assertIn("inlined: crash_plugin::writeSample", table)
        self.assertIn('<tr class="symbolicated">', table)
        screenshot = SCREENSHOTS / "receiver-call-stack.png"
        chromium("--screenshot=" + str(screenshot), "--window-size=1280,1400", url)
        self.assertTrue(screenshot.is_file() and screenshot.stat().st_size > 0)


WINE_SYSTEM = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
SYSTEM_MODULES = ("msvcrt.dll", "ntdll.dll", "kernel32.dll", "kernelbase.dll")


def pe_identifier(data):
    """The symbol-server identifier of a PE file, read here with struct: TimeDateStamp
    (COFF header) as 8 upper-case hex digits, then SizeOfImage in lower-case hex."""
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    stamp = struct.unpack_from("<I", data, nt + 8)[0]
    size = struct.unpack_from("<I", data, nt + 24 + 56)[0]
    return f"{stamp:08X}{size:x}"


def dump_module_identifiers(data):
    """File name -> identifier for each MINIDUMP_MODULE of a dump."""
    count, directory = struct.unpack_from("<II", data, 8)
    found = {}
    for i in range(count):
        kind, _, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if kind != 4:  # ModuleListStream
            continue
        for m in range(struct.unpack_from("<I", data, rva)[0]):
            record = rva + 4 + 108 * m
            _, size, _, stamp, name_rva = struct.unpack_from("<QIIII", data, record)
            length = struct.unpack_from("<I", data, name_rva)[0]
            name = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le").split("\\")[-1].lower()
            found[name] = f"{stamp:08X}{size:x}"
    return found


@unittest.skipUnless((PLUGIN / "dumps" / "divide-by-zero-1.0.dmp").is_file() and Path(rh.RECEIVER).is_file()
                     and (WINE_SYSTEM / "msvcrt.dll").is_file(),
                     "needs the native build, its crash_plugin fixtures and Wine's system DLLs")
class SystemModulesEndToEnd(unittest.TestCase):
    """The plug-in's crashes with Wine's own system DLLs in the store (as a
    symbol server would put them there): frames in msvcrt.dll are unwound by
    its unwind data and named from its export table, the crash is said in
    words, and every thread is listed."""

    def setUp(self):
        self.program = harness.current_program()
        self.box = self.program.new_sandbox()
        self.receiver = rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        self.box.register("plugin.json", "crash_plugin", "com.test.Reverb", self.receiver.url(),
                          api_key="key-reverb-1")
        result = subprocess.run([TOOL, "--url", self.receiver.url(""), "--token", SYMBOLS_TOKEN, str(PLUGIN / "1.0")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def place_system_modules(self, dump):
        recorded = dump_module_identifiers(dump)
        for name in SYSTEM_MODULES:
            data = (WINE_SYSTEM / name).read_bytes()
            identifier = pe_identifier(data)
            if recorded.get(name) != identifier:
                self.skipTest(f"Wine's {name} ({identifier}) is not the one the dump loaded ({recorded.get(name)})")
            folder = self.receiver.storage / "symbols" / name / identifier
            folder.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(data)

    def send(self, kind, number):
        data = (PLUGIN / "dumps" / f"{kind}-1.0.dmp").read_bytes()
        self.box.add_dump(0, f"crash_host.exe.{number}.dmp", source=data)
        result = harness.run_program(self.program)
        self.assertEqual(result.returncode, 0, result.stderr)
        digest = rh.sha256(data)
        deadline = time.monotonic() + 90
        while True:
            status, _, body = self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            if answer["state"] not in ("pending", "running") or time.monotonic() > deadline:
                return digest, answer
            time.sleep(0.2)

    def test_memcpy_in_msvcrt_is_named_from_its_exports_and_unwound_to_the_plugin(self):
        self.place_system_modules((PLUGIN / "dumps" / "memcpy-1.0.dmp").read_bytes())
        digest, answer = self.send("memcpy", 1)
        self.assertEqual(answer["state"], "done", answer)
        frames = answer["frames"]
        first_own = next(i for i, frame in enumerate(frames) if frame["module"] == "crash_plugin.dll")
        # Every frame from the exception down to the plug-in: the context, then unwind data.
        self.assertEqual(frames[0]["trust"], "context")
        self.assertEqual({frame["trust"] for frame in frames[1:first_own + 1]}, {"cfi"}, frames[:first_own + 1])
        self.assertEqual({frame["module"] for frame in frames[:first_own]}, {"msvcrt.dll"}, frames[:first_own])
        named = [frame for frame in frames[:first_own] if frame["function"]]
        self.assertIn(("memcpy", "exports"), [(frame["function"], frame["functionFrom"]) for frame in named], frames)
        # The plug-in's own frame that called memcpy: by unwind data, at the call's line, named from its PDB.
        own = frames[first_own]
        self.assertEqual((own["function"], own["functionFrom"], own["trust"], own["line"]),
                         ("crash_plugin::loadPreset", "pdb", "cfi", markers()["CALL-LINE memcpy memcpy"]), own)
        self.assertEqual(answer["exception"]["description"], "Access violation reading address 0x10: a null pointer")
        self.assertEqual(answer["reason"], "")

        # Every thread: the crashing one first with the top-level frames, the others with their own.
        threads = answer["threads"]
        self.assertGreaterEqual(len(threads), 2, threads)
        self.assertTrue(threads[0]["crashed"])
        self.assertEqual(threads[0]["frames"], frames)
        self.assertEqual([thread["crashed"] for thread in threads[1:]], [False] * (len(threads) - 1))
        for thread in threads:
            self.assertEqual(set(thread), {"id", "name", "crashed", "frames", "walkEnding"})
            self.assertGreater(thread["id"], 0)
            self.assertLessEqual(len(thread["frames"]), 1024 if thread["crashed"] else 64)

        if CHROMIUM:
            proxy = rh.BearerProxy(self.receiver)
            self.addCleanup(proxy.close)
            url = proxy.url(f"/crash/{digest}")
            dom = chromium("--dump-dom", url).stdout.decode("utf-8", "replace")
            self.assertIn('<p id="description">Access violation reading address 0x10: a null pointer</p>', dom)
            table = dom[dom.index('id="frames"'):dom.index("</table>", dom.index('id="frames"'))]
            self.assertRegex(table, r'<span class="mark exports"[^>]*>export</span>memcpy <span class="muted mono offset">\+0x[0-9a-f]+</span>')
            self.assertEqual(dom.count('<details class="thread"'), len(threads) - 1)
            self.assertNotIn("<details open", dom)
            screenshot = SCREENSHOTS / "receiver-system-frames.png"
            chromium("--screenshot=" + str(screenshot), "--window-size=1280,1400", url)
            self.assertTrue(screenshot.is_file() and screenshot.stat().st_size > 0)

    def test_each_crash_of_the_plugin_is_said_in_words(self):
        self.place_system_modules((PLUGIN / "dumps" / "memcpy-1.0.dmp").read_bytes())
        cases = [
            ("null-write", r"Access violation writing address 0x[0-9a-f]{1,4}: a null pointer"),
            ("memcpy", r"Access violation reading address 0x10: a null pointer"),
            ("stack-overflow", r"Stack overflow: the thread used up its stack"),
            ("divide-by-zero", r"Integer division by zero"),
        ]
        for number, (kind, description) in enumerate(cases, start=1):
            with self.subTest(kind=kind):
                _, answer = self.send(kind, number)
                self.assertEqual(answer["state"], "done", answer)
                self.assertRegex(answer["exception"]["description"], "^" + description + "$")
                self.assertEqual(answer["reason"], "")
                if kind == "stack-overflow":  # the top 1,024 frames, the bottom 64, and the count between
                    self.assertEqual((len(answer["frames"]), answer["framesLeftOutAfter"]), (1088, 1024))
                    self.assertGreater(answer["framesLeftOut"], 1000)
        # The division's frame is the plug-in's, found from the context, at the dividing line.
        self.assertEqual((answer["frames"][0]["function"], answer["frames"][0]["line"]),
                         ("crash_plugin::samplesPerChannel", markers()["CRASH-LINE divide-by-zero"]))


PDB_FIXTURES = rh.REPO / "tests" / "testdata" / "pdb"


def with_identity_of(hostile, honest):
    """`hostile` with the GUID and age of `honest` (the PDB info stream, stream 1:
    Version, Signature, Age, then the GUID). The plug-in's code is the same in
    every build folder, but its PDB's GUID is a hash that takes in the folder's
    paths: the fixtures get the identity of the PDB this build made, as an
    attacker's copy of a maker's PDB has it."""
    from tools.find_breaking_pdbs import stream_offsets
    mutated = bytearray(hostile)
    for target, source in zip(stream_offsets(hostile, 1)[8:28], stream_offsets(honest, 1)[8:28]):
        mutated[target] = honest[source]
    return bytes(mutated)
PROCESSOR = str(Path(rh.RECEIVER).parent / "crashreporter-processor")


def plugin_dump(kind, version, stamp=None):
    """A plug-in dump; with `stamp`, a distinct one (the header's TimeDateStamp
    changed), as a sender of many dumps naming one module would make."""
    data = bytearray((PLUGIN / "dumps" / f"{kind}-{version}.dmp").read_bytes())
    if stamp is not None:
        data[20:24] = stamp.to_bytes(4, "little")  # MINIDUMP_HEADER.TimeDateStamp
    return bytes(data)


@unittest.skipUnless((PLUGIN / "dumps" / "null-write-1.0.dmp").is_file() and Path(rh.RECEIVER).is_file(),
                     "needs the native build with its crash_plugin fixtures")
class HostilePdbsEndToEnd(unittest.TestCase):
    """PDBs that keep the plug-in's identity but break LLVM's reader (made by
    tools/find_breaking_pdbs.py): each costs one run of one job, never a
    crash's stack nor the queue."""

    def start(self):
        receiver = rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0,
                                      "processors": 1}).__enter__()
        self.addCleanup(receiver.__exit__, None, None, None)
        return receiver

    def put_symbol(self, receiver, path, data):
        status, _, body = receiver.request("PUT", "/symbols/" + path, data,
                                           {"Authorization": "Bearer " + SYMBOLS_TOKEN})
        return status, json.loads(body) if body else None

    def pdb_path(self, version="1.0"):
        pdb = PLUGIN / version / "crash_plugin.pdb"
        identifier = subprocess.run([PROCESSOR, "--identify", str(pdb)], capture_output=True, text=True,
                                    check=True).stdout.strip()
        return f"crash_plugin.pdb/{identifier}/crash_plugin.pdb"

    def upload_binaries(self, receiver, *versions):
        for version in versions:
            result = subprocess.run([TOOL, "--url", receiver.url(""), "--token", SYMBOLS_TOKEN,
                                     str(PLUGIN / version / "crash_plugin.dll")],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def send(self, receiver, data, version="1.0"):
        body, content_type = rh.form_body(rh.zip_archive([("crash_host.exe.1.dmp", data)]),
                                          fields=[("product", "Reverb"), ("platform", "win"),
                                                  ("version", version), ("osVersion", "Windows 10.0.19045")])
        status, answer = receiver.upload(body, content_type)
        self.assertEqual(status, 200, answer)
        return rh.sha256(data)

    def crash(self, receiver, digest, until, timeout):
        deadline = time.monotonic() + timeout
        while True:
            status, _, body = receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            if until(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)

    def plugin_functions(self, answer):
        return [frame["function"] for frame in answer["frames"] if frame["module"] == "crash_plugin.dll"]

    def test_a_bad_pdb_costs_one_run_and_never_holds_the_queue(self):
        # Each fixture, and what its upload gets: the upload check opens what
        # processing reads, which the crashing one fails; the looping one passes.
        fixtures = {"looping-symbol-reading": (201, ""),
                    "module-stream-past-the-streams": (400, "unreadable PDB: module 2 names a missing stream")}
        for fixture, (upload_status, upload_reason) in fixtures.items():
            with self.subTest(fixture):
                receiver = self.start()
                self.upload_binaries(receiver, "1.0", "1.1")
                hostile = with_identity_of((PDB_FIXTURES / f"{fixture}.pdb").read_bytes(),
                                           (PLUGIN / "1.0" / "crash_plugin.pdb").read_bytes())
                status, answer = self.put_symbol(receiver, self.pdb_path(), hostile)
                self.assertEqual(status, upload_status, answer)
                if status == 400:
                    self.assertIn(upload_reason, answer["reason"])
                    # Put in the store by hand, as a file stored before the check was.
                    target = receiver.storage / "symbols" / self.pdb_path()
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(hostile)
                # The honest crash's own PDB (another version, another identity).
                self.assertEqual(self.put_symbol(receiver, self.pdb_path("1.1"),
                                                 (PLUGIN / "1.1" / "crash_plugin.pdb").read_bytes())[0], 201)

                hostile_crashes = [self.send(receiver, plugin_dump("null-write", "1.0", stamp)) for stamp in (1, 2, 3)]
                honest = self.send(receiver, plugin_dump("null-write", "1.1"), version="1.1")
                sent = time.monotonic()
                answer = self.crash(receiver, honest, lambda a: a["state"] in ("done", "failed"), timeout=60)
                self.assertLess(time.monotonic() - sent, 60)
                self.assertEqual(answer["state"], "done", answer)
                self.assertEqual(self.plugin_functions(answer)[:1], ["crash_plugin::mixVoices"], answer["frames"])

                for digest in hostile_crashes:
                    answer = self.crash(receiver, digest, lambda a: a["state"] in ("done", "failed"), timeout=60)
                    self.assertEqual(answer["state"], "done", answer)
                    # Walked with the plug-in's unwind data, only its PDB's names missing
                    # (its exported entry point may still be named from the DLL's export table).
                    own = [frame for frame in answer["frames"] if frame["module"] == "crash_plugin.dll"]
                    self.assertGreaterEqual(len(own), 3, answer["frames"])
                    self.assertEqual({frame["trust"] for frame in own[1:3]}, {"cfi"})
                    self.assertFalse([frame for frame in own if frame.get("functionFrom") == "pdb"], own)
                    self.assertEqual({frame["function"] for frame in own if frame.get("functionFrom") != "exports"},
                                     {""})
                    unreadable = [missing for missing in answer["missingSymbols"]
                                  if missing["debugFile"] == "crash_plugin.pdb"]
                    self.assertEqual(len(unreadable), 1, answer["missingSymbols"])
                    self.assertTrue(unreadable[0]["unreadable"], unreadable)
                    # The module list says the same of the plug-in's module.
                    plugin = [module["symbols"] for module in answer["modules"]
                              if module["name"].lower().endswith("\\crash_plugin.dll")]
                    self.assertEqual(plugin, ["unreadable"], answer["modules"])
                    status, _, page = receiver.request("GET", f"/crash/{digest}", headers=rh.BEARER)
                    self.assertEqual(status, 200)
                    self.assertIn(b"unreadable: ", page)
                # The first run of one job broke on it; no job ran it twice more.
                runs = [row["processing_attempts"] for row in receiver.rows().values()]
                self.assertEqual(runs, [1] * len(runs), receiver.log())
                self.assertEqual(receiver.log().count("broke the processor"), 1, receiver.log())

                # The real PDB uploaded at that path replaces the bad one and clears its mark:
                # the crashes are processed again and named.
                status, answer = self.put_symbol(receiver, self.pdb_path(),
                                                 (PLUGIN / "1.0" / "crash_plugin.pdb").read_bytes())
                self.assertEqual(status, 201, answer)
                for digest in hostile_crashes:
                    answer = self.crash(receiver, digest, lambda a: a["state"] == "done" and any(
                        self.plugin_functions(a)), timeout=60)
                    self.assertEqual(self.plugin_functions(answer)[:1], ["crash_plugin::mixVoices"], answer)
                    self.assertNotIn("crash_plugin.pdb", [m["debugFile"] for m in answer["missingSymbols"]])
                    self.assertIn("pdb", [m["symbols"] for m in answer["modules"]
                                          if m["name"].lower().endswith("\\crash_plugin.dll")])


class WebhookListener:
    """The maker's webhook on loopback: a Python http.server that keeps every
    notice's JSON. Started and stopped at will on the same port, so that the
    receiver finds it down, then up again."""

    def __init__(self):
        self.notices = []
        self.port = harness.free_port()
        self.server = None

    def start(self):
        notices = self.notices

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                notices.append((self.headers.get("Content-Type"), json.loads(body)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def url(self):
        return f"http://127.0.0.1:{self.port}/hooks/crashes"

    def wait_for(self, count, timeout=90):
        deadline = time.monotonic() + timeout
        while len(self.notices) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        return [notice for _, notice in self.notices]


PUBLIC_URL = "https://crashes.example.test"


@unittest.skipUnless((PLUGIN / "dumps" / "null-write-1.2.dmp").is_file() and Path(rh.RECEIVER).is_file(),
                     "needs the native build with its crash_plugin fixtures")
class CrashGroupsEndToEnd(unittest.TestCase):
    """The plug-in's real crashes from three versions, sent by the program,
    grouped by the receiver: one group per bug across versions, under the
    plug-in's function, fixed and regressed, with a notice per new group."""

    def setUp(self):
        self.program = harness.current_program()
        self.box = self.program.new_sandbox()
        self.listener = WebhookListener().start()
        self.addCleanup(self.listener.stop)
        self.receiver = rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0,
                                           "webhookUrl": self.listener.url(), "publicUrl": PUBLIC_URL}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        # Named by its file: the fixture's folder (".../crash_plugin/crash_host.exe")
        # names the host too, and the version sent is the named module's.
        self.box.register("plugin.json", "crash_plugin.dll", "com.test.Reverb", self.receiver.url(),
                          api_key="key-reverb-1")
        self.sent = 0

    def upload_symbols(self, *versions):
        for version in versions:
            result = subprocess.run([TOOL, "--url", self.receiver.url(""), "--token", SYMBOLS_TOKEN,
                                     str(PLUGIN / version)], capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def send(self, *dumps):
        """One run of the program with these dumps; their SHA-256s once each is processed."""
        digests = []
        for name in dumps:
            data = (PLUGIN / "dumps" / f"{name}.dmp").read_bytes()
            self.sent += 1
            self.box.add_dump(0, f"crash_host.exe.{self.sent}.dmp", source=data)
            digests.append(rh.sha256(data))
        result = harness.run_program(self.program)
        self.assertEqual(result.returncode, 0, result.stderr)
        for digest in digests:
            self.assertIn(digest + ".dmp", self.receiver.stored(), self.receiver.log())
            self.assertEqual(self.processed(digest)["state"], "done")
        return digests

    def processed(self, digest, timeout=90):
        deadline = time.monotonic() + timeout
        while True:
            status, _, body = self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            if answer["state"] not in ("pending", "running") or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)

    def groups(self, **query):
        query = "&".join(f"{name}={value}" for name, value in query.items())
        status, _, body = self.receiver.request("GET", f"/api/groups?{query}", headers=rh.BEARER)
        self.assertEqual(status, 200, body)
        # A group whose crashes all moved on (the arrival's signature) holds none.
        return {group["signature"]: group for group in json.loads(body)["groups"] if group["crashes"] > 0}

    def mark_fixed(self, group_id, version):
        """The group page's own form, as a browser sends it from that page."""
        status, _, page = self.receiver.request("GET", f"/group/{group_id}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        page = page.decode()
        action = re.search(r'<form id="fixed-form"[^>]* action="([^"]+)"', page).group(1).replace("&amp;", "&")
        anti_forgery = re.search(r'name="antiForgery" value="([^"]*)"', page).group(1)
        body = urllib.parse.urlencode({"version": version, "antiForgery": anti_forgery}).encode()
        # Marking takes a triager's session (the page token only reads).
        if not hasattr(self, "triager"):
            self.receiver.add_user("tessa", "triager", "tessa's long password")
            self.triager = self.receiver.session("tessa", "tessa's long password")
        status, _, answer = self.receiver.request(
            "POST", action, body, {"Content-Type": "application/x-www-form-urlencoded",
                                   "Origin": f"http://127.0.0.1:{self.receiver.port}", **self.triager})
        self.assertEqual(status, 303, answer)

    def test_one_group_per_bug_across_versions_fixed_then_regressed(self):
        self.upload_symbols("1.0", "1.1", "1.2")
        self.send("null-write-1.0", "null-write-1.1", "memcpy-1.0")
        groups = self.groups(product="Reverb")
        # The null write is in writeSample, inlined into mixVoices: inlined calls count as frames.
        mix_voices = "crash_plugin.dll!crash_plugin::writeSample"
        load_preset = "crash_plugin.dll!crash_plugin::loadPreset"
        # The same bug from two versions is one group; the crash in the C
        # runtime's memcpy is filed under the plug-in's function that called it.
        self.assertEqual(sorted(groups), sorted([mix_voices, load_preset]), groups)
        null_write = groups[mix_voices]
        self.assertEqual(sorted((v["version"], v["crashes"]) for v in null_write["versions"]),
                         [("1.0.0", 1), ("1.1.0", 1)])
        self.assertEqual(null_write["firstVersion"], "1.0.0")
        self.assertEqual(groups[load_preset]["crashes"], 1)

        # One notice per new group, with the group's link and no token.
        notices = self.listener.wait_for(2)
        self.assertEqual(sorted((n["kind"], n["signature"]) for n in notices),
                         [("new", load_preset), ("new", mix_voices)], notices)
        by_signature = {n["signature"]: n for n in notices}
        self.assertEqual(by_signature[mix_voices]["link"], f"{PUBLIC_URL}/group/{null_write['id']}")
        self.assertEqual(by_signature[mix_voices]["product"], "Reverb")
        self.assertEqual(by_signature[mix_voices]["firstVersion"], "1.0.0")
        self.assertNotIn(rh.PAGE_TOKEN, json.dumps(notices))
        self.assertEqual({content_type for content_type, _ in self.listener.notices}, {"application/json"})

        # Fixed in 1.1, then the same bug from 1.2: regressed in 1.2, three versions.
        self.mark_fixed(null_write["id"], "1.1.0")
        self.assertEqual(self.groups(product="Reverb")[mix_voices]["state"], "fixed")
        self.send("null-write-1.2")
        regressed = self.groups(product="Reverb")[mix_voices]
        self.assertEqual((regressed["state"], regressed["fixedIn"], regressed["regressedIn"]),
                         ("regressed", "1.1.0", "1.2.0"))
        self.assertEqual(sorted((v["version"], v["crashes"]) for v in regressed["versions"]),
                         [("1.0.0", 1), ("1.1.0", 1), ("1.2.0", 1)])
        self.assertEqual(regressed["id"], null_write["id"])
        self.assertIn(regressed["id"], [g["id"] for g in self.groups(state="regressed").values()])
        notices = self.listener.wait_for(3)
        self.assertEqual([(n["kind"], n["version"]) for n in notices if n["signature"] == mix_voices],
                         [("new", "1.0.0"), ("regressed", "1.2.0")], notices)

        # A wrong key (a maker who rotated it) is counted as a refusal of that product.
        status, answer = self.receiver.upload(*rh.form_body(rh.zip_archive([("a.dmp", b"MDMP")])),
                                              api_key="key-reverb-0")
        self.assertEqual(status, 401, answer)
        self.assertEqual(self.refusals(), {("Reverb", "wrong key"): 1})
        status, _, inbox = self.receiver.request("GET", f"/", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertIn(b"wrong key", inbox)

    def refusals(self, timeout=30):
        """The refused uploads' counts as the index holds them (flushed every few seconds)."""
        deadline = time.monotonic() + timeout
        path = self.receiver.storage / "index.sqlite3"
        while True:
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                counts = {(product, reason): count for product, reason, count in
                          db.execute("SELECT product, reason, count FROM refusals")}
            if counts or time.monotonic() > deadline:
                return counts
            time.sleep(0.2)

    def test_notices_not_sent_before_a_restart_are_sent_after_it_and_no_other(self):
        self.upload_symbols("1.0")
        self.send("null-write-1.0")
        first = self.listener.wait_for(1)
        self.assertEqual([n["signature"] for n in first], ["crash_plugin.dll!crash_plugin::writeSample"])

        # The webhook is down when the second group appears: its first try fails.
        self.listener.stop()
        self.send("memcpy-1.0")
        deadline = time.monotonic() + 60
        while "webhook: try 1" not in self.receiver.log() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn("webhook: try 1", self.receiver.log())
        self.assertEqual(self.receiver.stop(), 0)

        self.listener.start()
        self.receiver.start()
        notices = self.listener.wait_for(2)
        self.assertEqual([(n["kind"], n["signature"]) for n in notices],
                         [("new", "crash_plugin.dll!crash_plugin::writeSample"),
                          ("new", "crash_plugin.dll!crash_plugin::loadPreset")], self.receiver.log())

    def test_the_processor_service_joins_the_configured_frames(self):
        """crashreporter-processor --config runs the jobs (the receiver none) with
        signatureFrames 3; its group's notice is queued in the index and sent by the receiver."""
        self.assertEqual(self.receiver.stop(), 0)
        config = json.loads(self.receiver.config_path.read_text())
        config.update(processors=0, signatureFrames=3)
        self.receiver.config_path.write_text(json.dumps(config))
        self.receiver.start()  # on a new port
        self.box.register("plugin.json", "crash_plugin.dll", "com.test.Reverb", self.receiver.url(),
                          api_key="key-reverb-1")
        processor = subprocess.Popen([str(Path(rh.RECEIVER).parent / "crashreporter-processor"), "--config",
                                      str(self.receiver.config_path)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(processor.wait, 30)
        self.addCleanup(processor.terminate)
        self.upload_symbols("1.0")
        self.send("null-write-1.0")
        expected = " | ".join(f"crash_plugin.dll!crash_plugin::{name}"
                              for name in ("writeSample", "mixVoices", "renderBlock"))
        self.assertEqual(list(self.groups(product="Reverb")), [expected])
        self.assertEqual([(n["kind"], n["signature"]) for n in self.listener.wait_for(1)], [("new", expected)])


THROW_SOURCE = rh.REPO / "receiver" / "tests" / "crash_plugin" / "throw_plugin.cpp"
# CONTEXT (x86-64) field offsets, for reading the dump's registers here.
CONTEXT_OFFSETS = {"rax": 0x78, "rcx": 0x80, "rdx": 0x88, "rbx": 0x90, "rsp": 0x98, "rbp": 0xA0, "rsi": 0xA8,
                   "rdi": 0xB0, **{f"r{n}": 0xB8 + 8 * (n - 8) for n in range(8, 16)}, "rip": 0xF8}


def dump_streams(data):
    count, directory = struct.unpack_from("<II", data, 8)
    return {kind: (size, rva) for kind, size, rva in
            (struct.unpack_from("<III", data, directory + 12 * i) for i in range(count))}


def dump_crash_registers(data):
    """The exception stream's thread context (MINIDUMP_EXCEPTION_STREAM.ThreadContext), read here with struct."""
    _, rva = dump_streams(data)[6]
    _, context = struct.unpack_from("<II", data, rva + 160)
    return {name: struct.unpack_from("<Q", data, context + offset)[0] for name, offset in CONTEXT_OFFSETS.items()}


def dump_memory_at(data, address, most):
    """Up to `most` bytes the dump's memory list (MINIDUMP_MEMORY_LIST) holds from `address` on."""
    _, rva = dump_streams(data)[5]
    for i in range(struct.unpack_from("<I", data, rva)[0]):
        start, size, where = struct.unpack_from("<QII", data, rva + 4 + 16 * i)
        if start <= address < start + size:
            offset = address - start
            return data[where + offset:where + min(size, offset + most)]
    return b""


def throw_line():
    for number, line in enumerate(THROW_SOURCE.read_text().splitlines(), start=1):
        if "// THROW-LINE" in line:
            return number
    raise AssertionError("no THROW-LINE in the throw plug-in")


@unittest.skipUnless((PLUGIN / "dumps" / "cxx-throw-1.0.dmp").is_file() and Path(rh.RECEIVER).is_file(),
                     "needs the native build with its crash_plugin fixtures")
class DebuggerViewEndToEnd(unittest.TestCase):
    """The crash as a debugger shows it, from the real plug-ins' crashes under
    Wine: an unhandled C++ exception's type read from the stored DLL, the
    registers and stack memory checked against the dump read here, the modules
    with their symbols, and links to the source from the PDB's source-link map
    and from the receiver's rules."""

    VERSION = "1.0.3"

    def setUp(self):
        # The repository's path in a Windows spelling: prefixes match with case ignored and either separator.
        prefix = str(rh.REPO).upper().replace("/", "\\") + "\\"
        rules = [{"prefix": "Q:\\elsewhere\\", "url": "https://wrong.example/{path}"},
                 {"prefix": prefix, "url": "https://git.example/glimmer/{version}/{path}#L{line}"}]
        self.receiver = rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0,
                                           "sourceLinks": rules}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)

    def upload_symbols(self, folder):
        result = subprocess.run([TOOL, "--url", self.receiver.url(""), "--token", SYMBOLS_TOKEN, str(PLUGIN / folder)],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def send(self, name):
        data = (PLUGIN / "dumps" / f"{name}.dmp").read_bytes()
        body, content_type = rh.form_body(rh.zip_archive([("crash_host.exe.1.dmp", data)]),
                                          fields=[("product", "Reverb"), ("platform", "win"),
                                                  ("version", self.VERSION), ("osVersion", "Windows 10.0.19045")])
        status, answer = self.receiver.upload(body, content_type)
        self.assertEqual(status, 200, answer)
        return data, rh.sha256(data)

    def crash(self, digest, until=lambda answer: answer["state"] == "done", timeout=90):
        deadline = time.monotonic() + timeout
        while True:
            status, _, body = self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            if until(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)

    def module(self, answer, name):
        return next(module for module in answer["modules"] if module["name"].lower().endswith("\\" + name))

    def test_the_thrown_type_is_read_from_the_stored_dll_and_the_debugger_view_matches_the_dump(self):
        data, digest = self.send("cxx-throw-1.0")
        before = self.crash(digest)
        self.assertEqual(before["state"], "done", before)
        # The dump holds no .rdata: without the DLL, the type cannot be read.
        self.assertEqual(before["exception"]["code"], "0xE06D7363")
        self.assertEqual(before["exception"]["description"], "Unhandled C++ exception (its type is not in the dump)")
        self.assertEqual(self.module(before, "throw_plugin.dll")["symbols"], "missing")

        self.upload_symbols("throw")
        # Processed again once the DLL and again once the PDB arrives: the second names the frames.
        after = self.crash(digest, until=lambda answer: answer["state"] == "done" and
                           self.module(answer, "throw_plugin.dll")["symbols"] == "pdb")
        self.assertEqual(after["exception"]["description"], "Unhandled C++ exception of type glimmer::PresetError")

        # Registers and stack memory as the dump holds them (read here with struct).
        expected = dump_crash_registers(data)
        self.assertEqual(list(after["registers"])[:4], ["rip", "rsp", "rbp", "rax"])
        self.assertEqual({name: int(value, 16) for name, value in after["registers"].items()}, expected)
        self.assertEqual(int(after["stackMemory"]["address"], 16), expected["rsp"])
        stack = bytes.fromhex(after["stackMemory"]["bytes"])
        self.assertEqual(stack, dump_memory_at(data, expected["rsp"], 1024))
        self.assertTrue(0 < len(stack) <= 1024)

        # Every module of the dump, each with what the store holds.
        self.assertEqual({module["name"].split("\\")[-1].lower() for module in after["modules"]},
                         set(dump_module_identifiers(data)))
        plugin = self.module(after, "throw_plugin.dll")
        self.assertEqual(plugin["symbols"], "pdb")
        self.assertEqual(set(plugin), {"name", "version", "base", "size", "symbols"})
        self.assertEqual(self.module(after, "crash_host.exe")["symbols"], "missing")
        for module in after["modules"]:
            self.assertIn(module["symbols"], ("pdb", "binary", "fetching", "missing", "unreadable"))

        # The throwing frame links to its source by the PDB's map, ahead of the receiver's rules.
        frame = next(frame for frame in after["frames"] if frame["function"] == "glimmer::loadPreset")
        self.assertEqual(frame["line"], throw_line())
        self.assertEqual(frame["sourceUrl"], "https://source.example/glimmer/throw_plugin.cpp")

    def test_the_crash_page_shows_registers_stack_memory_modules_and_source_links(self):
        self.upload_symbols("1.0")
        data, digest = self.send("null-write-1.0")
        answer = self.crash(digest)
        self.assertEqual(answer["state"], "done", answer)
        # No map in this PDB: the receiver's second rule makes the link, the first does not match.
        frame = next(frame for frame in answer["frames"] if frame["function"] == "crash_plugin::renderBlock")
        self.assertEqual(frame["sourceUrl"], f"https://git.example/glimmer/{self.VERSION}/receiver/tests/crash_plugin/"
                                             f"crash_plugin.cpp#L{frame['line']}")
        self.assertEqual(self.module(answer, "crash_plugin.dll")["symbols"], "pdb")

        # Chromium opens the page through a proxy that adds the page token as a Bearer header.
        proxy = rh.BearerProxy(self.receiver)
        self.addCleanup(proxy.close)
        url = proxy.url(f"/crash/{digest}")
        dom = chromium("--dump-dom", url).stdout.decode("utf-8", "replace")
        frames = dom[dom.index('id="frames"'):dom.index("</table>", dom.index('id="frames"'))]
        self.assertIn(f'<a class="source" href="{frame["sourceUrl"]}" rel="noreferrer">', frames)
        # Registers by name, as the API gives them.
        for name in ("rip", "rsp", "rax", "r15"):
            self.assertIn(f'<td id="register-{name}"><span class="mono">0x{int(answer["registers"][name], 16):016X}',
                          dom)
        # The stack memory's hex view: each word pointing into a module says module+offset.
        view = dom[dom.index('id="stack-memory"'):dom.index("</table>", dom.index('id="stack-memory"'))]
        stack = bytes.fromhex(answer["stackMemory"]["bytes"])
        modules = [(int(m["base"], 16), m["size"], m["name"].split("\\")[-1]) for m in answer["modules"]]
        pointing = 0
        for offset in range(0, len(stack) - 7, 8):
            word = struct.unpack_from("<Q", stack, offset)[0]
            holder = next(((name, word - base) for base, size, name in modules if base <= word < base + size), None)
            if holder:
                pointing += 1
                self.assertIn(f"{holder[0]}+{holder[1]:#x}", view)
        self.assertEqual(view.count('<tr class="points-into">'), pointing)
        # The modules folded under the frames, each with its symbols.
        self.assertLess(dom.index('id="frames"'), dom.index('<details id="modules-list" class="section">'))
        table = dom[dom.index('<table id="modules">'):dom.index("</table>", dom.index('<table id="modules">'))]
        self.assertRegex(table, r"crash_plugin\.dll</span></td><td>[^<]*</td><td><span class=\"mono\">0x[0-9A-F]{16}"
                                r"</span></td><td class=\"number\">\d+</td><td><span class=\"mark symbols-pdb\"")
        self.assertEqual(table.count("<tr"), len(answer["modules"]) + 1)
        screenshot = SCREENSHOTS / "receiver-debugger-view.png"
        screenshot.unlink(missing_ok=True)
        chromium("--screenshot=" + str(screenshot), "--window-size=1280,2400", url)
        self.assertTrue(screenshot.read_bytes().startswith(b"\x89PNG"))


if __name__ == "__main__":
    unittest.main()
