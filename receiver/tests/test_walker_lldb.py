"""The walker judged by LLDB on the public x86-64 dumps, without any module's
binary or PDB: the crashing frame must be the same module and offset, and
LLDB's caller, where it finds one, must be among the return addresses our walk
gives. Without unwind data LLDB can only guess the caller from RBP, so it finds
one or two frames; our walk scans the stack. The counts go in a table on the
test's output."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MINIDUMPS = REPO / "tests" / "testdata" / "minidumps"
PROCESSOR = os.environ.get("CRASHREPORTER_PROCESSOR") or str(REPO / "build" / "native" / "bin" / "crashreporter-processor")

# The x86-64 dumps (the 32-bit ones are not walked: the report says so).
X64_DUMPS = ["windows.dmp", "write_av_non_canonical.dmp", "sentry-desktop-crash-reporter_minidump.dmp",
             "tiny-exe-fastfail.dmp", "invalid-parameter.dmp", "linux-mini.dmp", "crash_macos.dmp"]

# "[ 30] 0x00007fff3e6f0000 C:\...\node.dll" from `image list -h -f`: each module's load address.
MODULE_LINE = re.compile(r"^\[\s*\d+\] 0x([0-9a-f]+) (.+)$")
# "  * frame #0: 0x00007ff7215f8da4 electron.exe" from `bt`; no module when none holds the address.
FRAME_LINE = re.compile(r"^\s*\*?\s*frame #(\d+): 0x([0-9a-f]+)(?: (\S+))?")


def base_name(path):
    return re.split(r"[\\/]", path)[-1]


def lldb_frames(dump):
    """LLDB's frames as (module, offset from its base, address). LLDB's
    embedded Python is broken on some machines and prints tracebacks: only the
    lines of the two commands' own forms are read."""
    result = subprocess.run(["lldb", "--batch", "--no-lldbinit", "-c", str(dump), "-o", "image list -h -f", "-o", "bt"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            timeout=120, check=False)
    bases = {}
    frames = []
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        if match := MODULE_LINE.match(line):
            bases.setdefault(base_name(match.group(2)), int(match.group(1), 16))
        elif match := FRAME_LINE.match(line):
            address = int(match.group(2), 16)
            module = match.group(3) or ""
            frames.append((module, address - bases[module] if module in bases else None, address))
    return frames


def our_frames(dump, symbols):
    """Our frames as (module, offset of the frame's address, address, trust).
    The report's offset is that of the looked-up address, the return address
    less one for callers: the comparison uses the address itself."""
    result = subprocess.run([PROCESSOR, "--dump", str(dump), "--symbols", str(symbols)], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60, check=True)
    report = json.loads(result.stdout)
    frames = []
    for number, frame in enumerate(report["frames"]):
        address = int(frame["address"], 16)
        offset = int(frame["moduleOffset"], 16) + (1 if number > 0 else 0) if frame["module"] else None
        frames.append((frame["module"], offset, address, frame["trust"]))
    return frames, report["walkEnding"]


@unittest.skipUnless(shutil.which("lldb"), "LLDB is not installed")
class WalkerAgreesWithLldb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.symbols = Path(tempfile.mkdtemp(prefix="crashreporter-no-symbols-"))
        cls.rows = []

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.symbols, True)
        print("\n%-44s %5s %5s  %-34s %-34s %s" % ("dump (x86-64, no binaries)", "LLDB", "ours", "LLDB frame 1",
                                                   "LLDB frame 1 is our frame", "frame 0 agrees"), file=sys.stderr)
        for row in cls.rows:
            print("%-44s %5d %5d  %-34s %-34s %s" % row, file=sys.stderr)

    def test_public_dumps(self):
        for name in X64_DUMPS:
            with self.subTest(dump=name):
                dump = MINIDUMPS / name
                theirs = lldb_frames(dump)
                ours, ending = our_frames(dump, self.symbols)
                self.assertTrue(ours, ending)
                their_caller = "-"
                found_at = "-"
                first_agrees = "LLDB has no module"
                # LLDB reads no registers from some dumps (a zero RIP in no module): nothing to judge.
                if theirs and theirs[0][1] is not None:
                    self.assertEqual(theirs[0][:2], ours[0][:2], "the crashing frame")
                    self.assertEqual(ours[0][3], "context")
                    first_agrees = "yes"
                if len(theirs) > 1 and theirs[1][1] is not None:
                    module, offset, _ = theirs[1]
                    their_caller = "%s+0x%x" % (module, offset)
                    # LLDB's caller comes from RBP, which can skip frames that keep
                    # no frame pointer: it must be one of our callers, not necessarily the first.
                    matches = [n for n, frame in enumerate(ours) if n > 0 and frame[:2] == (module, offset)]
                    self.assertTrue(matches, "LLDB's caller %s is not among ours" % their_caller)
                    found_at = "#%d (%s)" % (matches[0], ours[matches[0]][3])
                self.rows.append((name, len(theirs), len(ours), their_caller, found_at, first_agrees))


if __name__ == "__main__":
    unittest.main()
