"""Real crashes of the test plug-in, end to end: the program (native, or the .exe
under Wine with CRASHREPORTER_PROGRAM=windows) uploads the dumps Wine wrote to
the real receiver, the plug-in's DLL and PDB go up with crashreporter-symbols
before or after, and the crash's API answer, its page in headless Chromium and
the inbox name the plug-in's functions and lines. The expected functions and
lines come from the plug-in's own source (its CRASH-LINE and CALL-LINE markers).

The plug-in's build and dumps come from the native build's crash_plugin
fixtures (CRASH_PLUGIN_DIR); the receiver and the tool from the native build."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

import receiver_harness as rh

sys.path.insert(0, str(rh.REPO / "tests" / "e2e"))
import harness  # noqa: E402

NATIVE = rh.REPO / "build" / "native"
PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or NATIVE / "crash_plugin")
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
            status, headers, body = self.receiver.request("GET", f"/api/crash/{digest}?token={rh.PAGE_TOKEN}")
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
        # Run again: both are in the store already, nothing is sent twice.
        again = self.upload_symbols()
        self.assertEqual(len([line for line in again.splitlines() if line.startswith("already there ")]), 2, again)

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
        status, _, body = self.receiver.request("GET", f"{path}?token={rh.PAGE_TOKEN}")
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
        status, _, page = self.receiver.request("GET", f"/?token={rh.PAGE_TOKEN}")
        self.assertEqual(status, 200)
        self.assertIn(b"crash_plugin.dll", page)
        self.assertEqual(self.receiver.rows()[digest]["filed_module"], "crash_plugin.dll")

    @unittest.skipUnless(CHROMIUM, "chromium is not installed")
    def test_the_crash_page_in_a_browser_reads_like_a_call_stack(self):
        self.upload_symbols()
        digest = self.send_dump("null-write", 3)
        self.assertEqual(self.crash(digest)["state"], "done")
        url = self.receiver.url(f"/crash/{digest}?token={rh.PAGE_TOKEN}")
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


if __name__ == "__main__":
    unittest.main()
