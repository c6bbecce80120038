"""The capture library under Wine: a host that writes no dump (capture_host.exe)
loads the test plug-in that compiles the library in, and each run is a script of
steps (see capture_host.cpp). The dumps the library writes are read here field by
field, and the receiver's processor, with the plug-in's PDB, names the plug-in's
function and line in each. With the Windows program and the native receiver
built, the library's `uploader` option starts the real .exe, which delivers the
crash to a loopback receiver.

Wine's dbghelp takes 10 to 40 seconds a dump, so every independent run starts at
once in one Wine prefix, and the tests then read what each left behind.

The binaries come from build_capture.sh (CAPTURE_DIR, default build/capture);
the processor, receiver and symbols tool from the native build."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "receiver" / "tests"))
import harness  # noqa: E402
import receiver_harness as rh  # noqa: E402

CAPTURE = Path(os.environ.get("CAPTURE_DIR") or REPO / "build" / "capture")
NATIVE = REPO / "build" / "native"
PROCESSOR = NATIVE / "bin" / "crashreporter-processor"
SOURCE = HERE / "capture_plugin.cpp"
WINDOWS_BUILD = Path(os.environ.get("CRASHREPORTER_BUILD") or REPO / "build" / "windows")
UPLOADER = WINDOWS_BUILD / "bin" / "CrashReporter.exe"
SYMBOLS_TOOL = NATIVE / "bin" / "crashreporter-symbols"
SYMBOLS_TOKEN = "symbols-token-0123456789"

STREAM_TYPE = 0x43524301
REQUEST_CODE = 0xE0435251
ACCESS_VIOLATION, DIVIDE_BY_ZERO, STACK_OVERFLOW = 0xC0000005, 0xC0000094, 0xC00000FD


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def markers():
    found = {}
    for number, line in enumerate(SOURCE.read_text().splitlines(), start=1):
        match = re.search(r"// (CRASH-LINE|CALL-LINE) (.+)$", line)
        if match:
            found[match.group(1) + " " + match.group(2).strip()] = number
    return found


class Minidump:
    """The few fields the tests read, each through struct at a checked offset."""

    def __init__(self, path):
        self.data = Path(path).read_bytes()
        signature, _, count, directory = struct.unpack_from("<IIII", self.data, 0)
        assert signature == 0x504D444D, "not a minidump"
        self.streams = {}
        for i in range(count):
            kind, size, rva = struct.unpack_from("<III", self.data, directory + 12 * i)
            self.streams.setdefault(kind, (rva, size))

    def stream(self, kind):
        rva, size = self.streams[kind]
        return self.data[rva:rva + size]

    def exception(self):
        """(thread id, code, address) of MINIDUMP_EXCEPTION_STREAM."""
        rva, _ = self.streams[6]
        thread, = struct.unpack_from("<I", self.data, rva)
        code, = struct.unpack_from("<I", self.data, rva + 8)
        address, = struct.unpack_from("<Q", self.data, rva + 24)
        return thread, code, address

    def thread_ids(self):
        rva, _ = self.streams[3]
        count, = struct.unpack_from("<I", self.data, rva)
        return [struct.unpack_from("<I", self.data, rva + 4 + 48 * i)[0] for i in range(count)]

    def modules(self):
        """{file name (lower case): (base, size)}"""
        rva, _ = self.streams[4]
        count, = struct.unpack_from("<I", self.data, rva)
        found = {}
        for i in range(count):
            record = rva + 4 + 108 * i
            base, size = struct.unpack_from("<QI", self.data, record)
            name_rva, = struct.unpack_from("<I", self.data, record + 20)
            length, = struct.unpack_from("<I", self.data, name_rva)
            name = self.data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
            found[re.split(r"[\\/]", name)[-1].lower()] = (base, size)
        return found

    def captured_by(self):
        text = self.stream(STREAM_TYPE).decode("utf-8")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


class WineRuns:
    """Host runs started together in one prefix; each keeps its output and exit code."""

    def __init__(self):
        self.program = harness.WineProgram(WINDOWS_BUILD)
        self.root = Path(tempfile.mkdtemp(prefix="crashreporter-capture-"))
        self.runs = {}

    def environment(self, extra=None):
        env = self.program.environment(extra)
        # No debugger for unhandled exceptions: the process ends, as a host without a handler would.
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winedbg.exe=d"
        return env

    def folder(self, name):
        path = self.root / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def start(self, name, *steps, program="capture_host.exe", env=None):
        output = open(self.root / f"{name}.out", "wb")
        process = subprocess.Popen(self.program.command(CAPTURE / program, [str(step) for step in steps]),
                                   env=self.environment(env), stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.runs[name] = (process, output)

    def finish(self, name, timeout=300, kill_when=None):
        """Waits for the run; with `kill_when`, ends it as soon as that holds (Wine
        does not end a process that overflowed its stack)."""
        process, output = self.runs[name]
        deadline = time.monotonic() + timeout
        while process.poll() is None and time.monotonic() < deadline:
            if kill_when and kill_when():
                time.sleep(1)
                process.kill()
            time.sleep(0.2)
        if process.poll() is None:
            process.kill()
        code = process.wait()
        output.close()
        return code, (self.root / f"{name}.out").read_text(errors="replace")

    def close(self):
        for process, output in self.runs.values():
            if process.poll() is None:
                process.kill()
            output.close()
        shutil.rmtree(self.root, ignore_errors=True)


def dumps_in(folder):
    return sorted(path.name for path in Path(folder).iterdir() if path.suffix.lower() == ".dmp")


def leftovers(folder):
    return sorted(path.name for path in Path(folder).iterdir() if path.suffix.lower() != ".dmp")


def plugin(name="a"):
    return windows_path(CAPTURE / f"capture_plugin_{name}.dll")


HAVE_BINARIES = (CAPTURE / "capture_host.exe").is_file() and (CAPTURE / "capture_plugin_a.dll").is_file()
HAVE_RECEIVER = all(path.is_file() for path in (Path(rh.RECEIVER), PROCESSOR, SYMBOLS_TOOL, UPLOADER))
runs = None
delivery = None


class Delivery:
    """The plug-in's crash, with the library's `uploader` option and its default
    folder, delivered by the real .exe to a real loopback receiver that holds the
    plug-in's symbols already."""

    def __init__(self):
        self.receiver = rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "minFreeDiskBytes": 0}).__enter__()
        subprocess.run([SYMBOLS_TOOL, "--url", self.receiver.url(""), "--token", SYMBOLS_TOKEN,
                        CAPTURE],
                       capture_output=True, check=True, timeout=120)
        self.box = runs.program.new_sandbox()
        # pluginID com.test.Reverb: the program sends the product "Reverb", whose key the receiver knows.
        self.box.register("plugin.json", "capture_plugin_a", "com.test.Reverb", self.receiver.url(),
                          api_key="key-reverb-1")
        runs.start("delivered", "load", "a", plugin(), "start", "a", "-", windows_path(UPLOADER), 0, "run", "a", 1)

    def close(self):
        self.receiver.__exit__(None, None, None)


def setUpModule():
    """Every independent run starts now, so that Wine writes their dumps side by side."""
    global runs
    if not HAVE_BINARIES:
        return
    runs = WineRuns()
    for kind, number in (("null-read", 1), ("memcpy", 2), ("divide-by-zero", 3), ("stack-overflow", 4)):
        folder = windows_path(runs.folder(kind))
        runs.start(kind, "load", "a", plugin(), "start", "a", folder, "-", 0, "run", "a", number)
    # Nothing of these is the plug-in's: the host's own handled fault, another DLL's crash,
    # a C++ exception the host catches, a fault Windows' IsBadReadPtr handles, and a crash
    # after stop (the host's crash protection recovers it). Also a second start and stop.
    runs.start("not-the-plug-ins", "load", "a", plugin(), "start-sized", "a", 4, "protected", "a", 1,
               "start", "a", windows_path(runs.folder("not-the-plug-ins")),
               "-", 0, "start", "a", "-", "-", 0, "host-fault", "other", windows_path(CAPTURE / "other_plugin.dll"),
               "host-cxx", "run", "a", 5, "stop", "a", "stop", "a", "protected", "a", 1)
    runs.start("recovers", "load", "a", plugin(), "start", "a", windows_path(runs.folder("recovers")), "-", 0,
               "protected", "a", 1, "protected", "a", 3, "host-fault")
    runs.start("two-plug-ins", "load", "a", plugin("a"), "load", "b", plugin("b"),
               "start", "a", windows_path(runs.folder("two-plug-ins")), "-", 0,
               "start", "b", windows_path(runs.folder("two-plug-ins")), "-", 0, "run", "b", 1)
    runs.start("unloaded", "load", "a", plugin(), "start", "a", windows_path(runs.folder("unloaded")), "-", 0,
               "unload", "a", "host-fault", "other", windows_path(CAPTURE / "other_plugin.dll"))
    full = runs.folder("full")
    for i in range(10):
        (full / f"other.exe.{100 + i}.dmp").write_bytes(b"MDMP")
    runs.start("full", "load", "a", plugin(), "start", "a", windows_path(full), "-", 0, "protected", "a", 1)
    # write_dump, then a crash the host survives: two dumps with maxDumpsPerProcess 2, the second "_1".
    runs.start("on-request", "load", "a", plugin(), "start", "a", windows_path(runs.folder("on-request") / "made"),
               "-", 2, "run", "a", 6, "protected", "a", 1, "protected", "a", 1)
    # The WER module called as Windows' reporting would, on a child stopped at its fault.
    for name, steps in (("wer-plug-in", ["run", "a", "1"]), ("wer-memcpy", ["run", "a", "2"]),
                        ("wer-other", ["other", windows_path(CAPTURE / "other_plugin.dll")])):
        folder = windows_path(runs.folder(name))
        child = " ".join([windows_path(CAPTURE / "capture_host.exe"), "load", "a", plugin(), "start", "a", folder,
                          "-", "0", *steps])
        runs.start(name, windows_path(CAPTURE / "crashreporter-capture-wer.dll"), "capture_plugin_a.dll", child,
                   program="wer_check.exe")
    if HAVE_RECEIVER:
        global delivery
        delivery = Delivery()


def tearDownModule():
    if delivery:
        delivery.close()
    if runs:
        runs.close()


def symbol_store(names):
    """A symbol store of the plug-ins' DLLs and PDBs, laid out as the receiver's."""
    store = Path(tempfile.mkdtemp(prefix="crashreporter-capture-symbols-"))
    for name in names:
        for suffix in (".dll", ".pdb"):
            file = CAPTURE / (name + suffix)
            identifier = subprocess.run([PROCESSOR, "--identify", file], capture_output=True, text=True,
                                        check=True, timeout=60).stdout.strip()
            target = store / file.name / identifier / file.name
            target.parent.mkdir(parents=True)
            shutil.copyfile(file, target)
    return store


@unittest.skipUnless(HAVE_BINARIES, "needs build_capture.sh's binaries")
class PluginCrashes(unittest.TestCase):
    """Each of the plug-in's own crashes gives one complete dump under Windows' name."""

    EXPECTED = {
        # kind: (exception code, the plug-in's first frames as (function, marker))
        "null-read": (ACCESS_VIOLATION, [("capture_plugin::readParameter", "CRASH-LINE null-read"),
                                         ("capture_plugin::run", "CALL-LINE null-read readParameter")]),
        "memcpy": (ACCESS_VIOLATION, [("capture_plugin::loadPreset", "CALL-LINE memcpy memcpy"),
                                      ("capture_plugin::run", "CALL-LINE memcpy loadPreset")]),
        "divide-by-zero": (DIVIDE_BY_ZERO, [("capture_plugin::samplesPerChannel", "CRASH-LINE divide-by-zero"),
                                            ("capture_plugin::run", "CALL-LINE divide-by-zero samplesPerChannel")]),
        # The overflow faults in parseNested's prologue; its caller is itself, at the recursive call.
        "stack-overflow": (STACK_OVERFLOW, [("capture_plugin::parseNested", None),
                                            ("capture_plugin::parseNested", "CRASH-LINE stack-overflow")]),
    }

    def test_each_crash_gives_one_dump_that_names_the_plug_ins_function_and_line(self):
        lines = markers()
        store = symbol_store(["capture_plugin_a"]) if PROCESSOR.is_file() else None
        try:
            for kind, (code, frames) in self.EXPECTED.items():
                with self.subTest(kind=kind):
                    folder = runs.root / kind
                    done = (lambda: any(name.endswith(".dmp") for name in os.listdir(folder))) \
                        if kind == "stack-overflow" else None
                    exit_code, output = runs.finish(kind, kill_when=done)
                    self.assertIn("start 0", output)
                    self.assertNotIn("returned", output)
                    if kind != "stack-overflow":
                        # The host writes nothing and has no handler: Windows ends it with the code.
                        self.assertEqual(exit_code & 0xFF, code & 0xFF, output)
                    names = dumps_in(folder)
                    self.assertEqual(len(names), 1, names)
                    self.assertRegex(names[0], r"^capture_host\.exe\.\d+\.dmp$")
                    self.assertEqual(leftovers(folder), [])
                    dump = Minidump(folder / names[0])
                    thread, recorded_code, address = dump.exception()
                    self.assertEqual(recorded_code, code)
                    self.assertIn(thread, dump.thread_ids())
                    base, size = dump.modules()["capture_plugin_a.dll"]
                    if kind == "memcpy":
                        self.assertNotIn(address - base, range(size), "the fault lies in the C runtime")
                    else:
                        self.assertIn(address - base, range(size))
                    self.assertEqual(dump.captured_by(), {"library": "crashreporter-capture", "version": "1.0.0",
                                                          "module": "capture_plugin_a.dll"})
                    if store:
                        report = json.loads(subprocess.run([PROCESSOR, "--dump", folder / names[0], "--symbols", store],
                                                           capture_output=True, check=True, timeout=120).stdout)
                        own = [(frame["function"], frame["line"]) for frame in report["frames"]
                               if frame["module"] == "capture_plugin_a.dll"]
                        # A marker of None takes whatever line the report gives.
                        found_lines = [line for _, line in own] + [None] * len(frames)
                        expected = [(name, lines[mark] if mark else found_lines[number])
                                    for number, (name, mark) in enumerate(frames)]
                        self.assertEqual(own[:len(frames)], expected, report["frames"][:6])
                        self.assertEqual(report["capturedBy"]["module"], "capture_plugin_a.dll")
        finally:
            if store:
                shutil.rmtree(store, ignore_errors=True)


@unittest.skipUnless(HAVE_BINARIES, "needs build_capture.sh's binaries")
class LivingInTheHost(unittest.TestCase):
    def test_what_is_not_the_plug_ins_gives_no_dump(self):
        code, output = runs.finish("not-the-plug-ins")
        self.assertEqual(code, 0, output)
        # Options of the wrong size are refused (CRASHREPORTER_CAPTURE_BAD_OPTIONS) and arm
        # nothing: the crash after it is not written. Then two starts that arm once.
        self.assertIn("start 1", output)
        self.assertEqual(output.count("start 0"), 2, output)
        # That crash, the host's fault, the other DLL's crash, and the crash after stop: all recovered by the host.
        self.assertEqual(output.count("recovered"), 4, output)
        self.assertIn("caught the host's own", output)
        self.assertIn("returned 1", output)  # IsBadReadPtr's own handler answered
        self.assertEqual(output.count("stopped"), 2, output)
        self.assertTrue(output.rstrip().endswith("done"), output)
        self.assertEqual(os.listdir(runs.root / "not-the-plug-ins"), [])

    def test_a_host_that_recovers_goes_on_with_one_dump_for_two_crashes(self):
        code, output = runs.finish("recovers")
        self.assertEqual(code, 0, output)
        self.assertEqual(output.count("recovered"), 3, output)
        self.assertTrue(output.rstrip().endswith("done"), output)
        names = dumps_in(runs.root / "recovers")
        self.assertEqual(len(names), 1, names)
        self.assertEqual(Minidump(runs.root / "recovers" / names[0]).exception()[1], ACCESS_VIOLATION)

    def test_of_two_guarded_plug_ins_only_the_one_that_crashed_writes(self):
        code, output = runs.finish("two-plug-ins")
        self.assertEqual(code & 0xFF, ACCESS_VIOLATION & 0xFF, output)
        self.assertEqual(output.count("start 0"), 2, output)
        names = dumps_in(runs.root / "two-plug-ins")
        self.assertEqual(len(names), 1, names)
        dump = Minidump(runs.root / "two-plug-ins" / names[0])
        self.assertEqual(dump.captured_by()["module"], "capture_plugin_b.dll")
        base, size = dump.modules()["capture_plugin_b.dll"]
        self.assertIn(dump.exception()[2] - base, range(size))

    def test_a_plug_in_unloaded_without_stop_leaves_the_host_whole(self):
        code, output = runs.finish("unloaded")
        self.assertEqual(code, 0, output)
        self.assertIn("unloaded 1", output)
        self.assertEqual(output.count("recovered"), 2, output)
        self.assertTrue(output.rstrip().endswith("done"), output)
        self.assertEqual(os.listdir(runs.root / "unloaded"), [])


@unittest.skipUnless(HAVE_BINARIES, "needs build_capture.sh's binaries")
class BoundsAndOptions(unittest.TestCase):
    def test_a_folder_holding_ten_dumps_gets_no_eleventh(self):
        code, output = runs.finish("full")
        self.assertEqual(code, 0, output)
        self.assertIn("recovered", output)
        self.assertEqual(len(dumps_in(runs.root / "full")), 10)
        self.assertEqual(leftovers(runs.root / "full"), [])

    def test_write_dump_gives_a_dump_and_the_host_goes_on(self):
        code, output = runs.finish("on-request")
        self.assertEqual(code, 0, output)
        self.assertIn("returned 0", output)  # CRASHREPORTER_CAPTURE_WRITTEN
        self.assertEqual(output.count("recovered"), 2, output)
        # The dump folder was made; the second name of the same process gets "_1";
        # the third crash is past maxDumpsPerProcess (2).
        folder = runs.root / "on-request" / "made"
        names = dumps_in(folder)
        self.assertEqual(len(names), 2, names)
        first, second = sorted(names, key=len)
        self.assertRegex(first, r"^capture_host\.exe\.(\d+)\.dmp$")
        self.assertEqual(second, first[:-4] + "_1.dmp")
        request = Minidump(folder / first)
        thread, code, address = request.exception()
        self.assertEqual(code, REQUEST_CODE)
        base, size = request.modules()["capture_plugin_a.dll"]
        self.assertIn(address - base, range(size))
        self.assertEqual(Minidump(folder / second).exception()[1], ACCESS_VIOLATION)
        if PROCESSOR.is_file():
            store = symbol_store(["capture_plugin_a"])
            self.addCleanup(shutil.rmtree, store, True)
            report = json.loads(subprocess.run([PROCESSOR, "--dump", folder / first, "--symbols", store],
                                               capture_output=True, check=True, timeout=120).stdout)
            self.assertEqual(report["exceptionDescription"], "Written on request by the plug-in")
            own = [(frame["function"], frame["line"]) for frame in report["frames"]
                   if frame["module"] == "capture_plugin_a.dll" and frame["function"].startswith("capture_plugin::")]
            self.assertEqual(own[0],
                             ("capture_plugin::reportFailedCheck", markers()["CALL-LINE write-dump write_dump"]))


@unittest.skipUnless(HAVE_BINARIES, "needs build_capture.sh's binaries")
class WerModule(unittest.TestCase):
    def test_the_callback_claims_the_plug_ins_fault_and_writes_its_dump(self):
        # In the plug-in's code, and in the C runtime's memcpy called from it (found by walking the stack).
        for name in ("wer-plug-in", "wer-memcpy"):
            with self.subTest(name=name):
                code, output = runs.finish(name)
                self.assertEqual(code, 0, output)
                self.assertIn("settings found", output)
                self.assertIn("claimed 1", output)
                self.assertIn("event CrashReporterCapture", output)
                self.assertIn("signatures 1", output)
                names = dumps_in(runs.root / name)
                self.assertEqual(len(names), 1, names)
                self.assertRegex(names[0], r"^capture_host\.exe\.\d+\.dmp$")
                dump = Minidump(runs.root / name / names[0])
                self.assertEqual(dump.exception()[1], ACCESS_VIOLATION)
                self.assertEqual(dump.captured_by()["module"], "capture_plugin_a.dll")
                self.assertEqual(leftovers(runs.root / name), [])

    def test_the_callback_passes_on_another_modules_fault(self):
        code, output = runs.finish("wer-other")
        self.assertEqual(code, 0, output)
        self.assertIn("settings found", output)
        self.assertIn("claimed 0", output)
        self.assertEqual(os.listdir(runs.root / "wer-other"), [])


@unittest.skipUnless(HAVE_BINARIES and HAVE_RECEIVER, "needs the Windows program and the native receiver")
class Uploader(unittest.TestCase):
    def test_the_started_uploader_delivers_the_crash_and_the_receiver_names_the_plug_ins_line(self):
        code, output = runs.finish("delivered")
        self.assertEqual(code & 0xFF, ACCESS_VIOLATION & 0xFF, output)
        # The default folder: the user's AppData\Local\CrashDumps, which the uploader reads.
        folder = delivery.box.crash_dump_folders[0]
        names = dumps_in(folder)
        self.assertEqual(len(names), 1, names)
        digest = rh.sha256((folder / names[0]).read_bytes())
        receiver = delivery.receiver
        deadline = time.monotonic() + 180
        while digest + ".dmp" not in receiver.stored() and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertIn(digest + ".dmp", receiver.stored(), receiver.log())
        while time.monotonic() < deadline:
            status, _, body = receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            answer = json.loads(body)
            if answer["state"] != "pending":
                break
            time.sleep(0.3)
        self.assertEqual((answer["state"], answer["product"]), ("done", "Reverb"), answer)
        self.assertEqual(answer["capturedBy"], {"library": "crashreporter-capture", "version": "1.0.0",
                                                "module": "capture_plugin_a.dll"})
        first = next(frame for frame in answer["frames"] if frame["module"] == "capture_plugin_a.dll")
        self.assertEqual((first["function"], first["line"]),
                         ("capture_plugin::readParameter", markers()["CRASH-LINE null-read"]))
        status, _, page = receiver.request("GET", f"/crash/{digest}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertIn(b"Captured by the plug-in", page)
        self.assertIn(b"capture_plugin::readParameter", page)


if __name__ == "__main__":
    unittest.main()
