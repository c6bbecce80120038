"""LLDB judges the test plug-in's real dumps: where it finds the plug-in's
frames, their module offsets are the ones our stack walker finds with the same
DLL (crashreporter-walk), and its functions and lines from the PDB are the
plug-in's own source's, by the CALL-LINE markers (which receiver_symbols_tests
holds our symbolication to). CRASH_PLUGIN_DIR names the build_crashes.sh output,
CRASHREPORTER_WALK the walker tool."""

import os
import re
import subprocess
import unittest
from pathlib import Path

from lldb_frames import lldb_frames, stack_without_symbols

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("CRASHREPORTER_BUILD") or REPO / "build" / "native")
PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or REPO / "build" / "crash_plugin")
WALK = os.environ.get("CRASHREPORTER_WALK") or str(BUILD / "bin" / "crashreporter-walk")
SOURCE = REPO / "receiver" / "tests" / "crash_plugin" / "crash_plugin.cpp"
# Wine's own DLLs (msvcrt.dll for the memcpy crash), so that LLDB unwinds out of them.
WINE_DLLS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")


def markers():
    found = {}
    for number, line in enumerate(SOURCE.read_text().splitlines(), start=1):
        match = re.search(r"// (CRASH-LINE|CALL-LINE) (.+)$", line)
        if match:
            found[match.group(1) + " " + match.group(2).strip()] = number
    return found


def our_offsets(dump, version, extra_folders=()):
    folders = [PLUGIN / version, *extra_folders]
    arguments = [argument for folder in folders for argument in ("--binaries", str(folder))]
    result = subprocess.run([WALK, str(dump), *arguments], capture_output=True, text=True, timeout=120)
    frames = []
    for line in result.stdout.splitlines():
        # "#1 crash_plugin.dll+0x154a cfi (ip=0x18000154b sp=...)": callers' offsets are the call's.
        # The number is the frame's depth, also below a deep stack's "... N frames left out".
        match = re.match(r"#(\d+) (\S+)\+0x([0-9a-f]+) (\S+) \(ip=0x([0-9a-f]+)", line)
        if match:
            frames.append((match.group(2), int(match.group(5), 16), match.group(4), int(match.group(1))))
    return frames


class LldbJudgeTest(unittest.TestCase):
    def judge(self, kind, expected, compared=None, skip=0):
        compared = compared or len(expected)
        dump = PLUGIN / "dumps" / f"{kind}-1.0.dmp"
        folders = [PLUGIN / "1.0", PLUGIN] + ([WINE_DLLS] if WINE_DLLS.is_dir() else [])
        theirs = [f for f in lldb_frames(dump, folders) if f["module"] == "crash_plugin.dll"]
        ours = [f for f in our_offsets(dump, "1.0") if f[0] == "crash_plugin.dll"]
        self.assertGreaterEqual(len(theirs), compared, theirs)
        self.assertGreaterEqual(len(ours), compared, ours)
        # Both unwind with the DLL's own data: the same frames at the same addresses.
        self.assertEqual([f["address"] for f in theirs[:compared]], [f[1] for f in ours[:compared]])
        self.assertEqual([f[2] for f in ours[1:compared]], ["cfi"] * (compared - 1))
        lines = markers()
        for frame, (function, marker) in zip(theirs[skip:], expected):
            if frame["function"] is None:
                continue  # LLDB 14 crashes on addresses in inlined code
            self.assertEqual(frame["function"], function)
            self.assertEqual(frame["line"], lines[marker], function)
        return theirs

    def test_null_write(self):
        theirs = self.judge("null-write", [("crash_plugin::mixVoices", "CALL-LINE null-write writeSample"),
                                           ("crash_plugin::renderBlock", "CALL-LINE null-write mixVoices"),
                                           ("crash_plugin::process", "CALL-LINE null-write renderBlock"),
                                           ("crash_plugin_process", "CALL-LINE all process")])
        self.assertTrue(all(f["function"] for f in theirs[1:4]), theirs)

    def test_memcpy(self):
        theirs = self.judge("memcpy", [("crash_plugin::loadPreset", "CALL-LINE memcpy memcpy"),
                                       ("crash_plugin::applyPreset", "CALL-LINE memcpy loadPreset"),
                                       ("crash_plugin::process", "CALL-LINE memcpy applyPreset"),
                                       ("crash_plugin_process", "CALL-LINE all process")])
        self.assertTrue(all(f["function"] for f in theirs[:4]), theirs)

    @unittest.skipUnless((WINE_DLLS / "msvcrt.dll").is_file(), "needs Wine's msvcrt.dll")
    def test_memcpy_through_msvcrt(self):
        # With Wine's msvcrt.dll at hand for both, every frame we find from the
        # exception down to the plug-in is one LLDB finds, in the same order, and
        # ours come from the context and the DLLs' unwind data, none from a scan.
        # LLDB 14 shows one frame more: memcpy a second time at its call
        # instruction (memcpy+0x4, five bytes before the return address that
        # both find), which memcpy's unwind data (sub rsp, 0x28; call) rules out.
        dump = PLUGIN / "dumps" / "memcpy-1.0.dmp"
        theirs = lldb_frames(dump, [PLUGIN / "1.0", PLUGIN, WINE_DLLS])
        ours = our_offsets(dump, "1.0", [WINE_DLLS])
        def down_to_plugin(frames, module):
            first = next(i for i, frame in enumerate(frames) if module(frame) == "crash_plugin.dll")
            return frames[:first + 1]
        theirs = down_to_plugin(theirs, lambda frame: frame["module"])
        ours = down_to_plugin(ours, lambda frame: frame[0])
        their_frames = [(f["module"], f["address"]) for f in theirs]
        our_frames = [(f[0], f[1]) for f in ours]
        self.assertEqual((our_frames[0], our_frames[-1]), (their_frames[0], their_frames[-1]))
        remaining = iter(their_frames)
        self.assertTrue(all(frame in remaining for frame in our_frames), (our_frames, their_frames))
        self.assertLessEqual(len(their_frames) - len(our_frames), 1, (our_frames, their_frames))
        self.assertEqual(ours[0][2], "context")
        self.assertEqual({f[2] for f in ours[1:]}, {"cfi"}, ours)
        self.assertIn("msvcrt.dll", [f[0] for f in ours])

    def test_stack_overflow(self):
        # The first frame is wherever the guard page was touched; its callers are the recursive call.
        theirs = self.judge("stack-overflow", [("crash_plugin::parseNested", "CRASH-LINE stack-overflow")] * 5,
                            compared=6, skip=1)
        self.assertEqual(theirs[0]["function"], "crash_plugin::parseNested")

    @unittest.skipUnless(WINE_DLLS.is_dir(), "needs Wine's DLLs")
    def test_stack_overflow_keeps_the_frames_that_started_it(self):
        # LLDB walks the overflow's every frame down to the thread's start. We
        # keep the top 1,024 and the bottom 64: the bottom ones are LLDB's
        # outermost 64 (host, kernel32, ntdll), at the same depths.
        dump = PLUGIN / "dumps" / "stack-overflow-1.0.dmp"
        folders = [PLUGIN / "1.0", PLUGIN, WINE_DLLS]
        _, their_addresses = stack_without_symbols(dump, folders)
        ours = our_offsets(dump, "1.0", [PLUGIN, WINE_DLLS])
        self.assertGreater(len(their_addresses), 1024 + 64)
        self.assertEqual(len(ours), 1024 + 64)
        self.assertEqual([f[3] for f in ours[:1024]], list(range(1024)))
        depths = [f[3] for f in ours[1024:]]
        self.assertEqual(depths, list(range(len(their_addresses) - 64, len(their_addresses))))
        self.assertEqual([f[1] for f in ours[1024:]], their_addresses[-64:])
        self.assertEqual([f[1] for f in ours[:8]], their_addresses[:8])
        self.assertEqual([f[0] for f in ours[-2:]], ["kernel32.dll", "ntdll.dll"])
        self.assertIn("crash_host.exe", [f[0] for f in ours[1024:]])


if __name__ == "__main__":
    unittest.main()
