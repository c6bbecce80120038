"""The real program uploads to the real receiver: the native program, or the
Windows .exe under Wine (CRASHREPORTER_PROGRAM=windows, from the Windows build's
tests). The dump stored must equal the original byte for byte, a second copy of
the same dump is counted, not stored again, and a wrong key stores nothing."""

import json
import os
import random
import sys
import unittest
from pathlib import Path

import receiver_harness as rh

sys.path.insert(0, str(rh.REPO / "tests" / "e2e"))
import harness  # noqa: E402

HAVE_RECEIVER = Path(rh.RECEIVER).is_file()


@unittest.skipUnless(HAVE_RECEIVER, f"no receiver at {rh.RECEIVER} (build the native flavour first)")
class ProgramToReceiver(unittest.TestCase):
    def setUp(self):
        self.program = harness.current_program()
        self.box = self.program.new_sandbox()
        self.receiver = rh.Receiver().__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)

    def run_program(self):
        result = harness.run_program(self.program)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_dumps_arrive_byte_for_byte_and_a_copy_is_counted_not_stored(self):
        # pluginID com.x.app: the program sends the product "app".
        self.box.register("a.json", "test_app", "com.x.app", self.receiver.url(), api_key="key-1")
        original = rh.dump_bytes("minidump2.dmp")
        self.box.add_dump(0, "Host.exe.100.dmp")
        self.run_program()
        digest = rh.sha256(original)
        self.assertEqual(self.receiver.stored(), {digest + ".dmp": original})
        row = self.receiver.rows()[digest]
        self.assertEqual((row["product"], row["dump_name"], row["dump_size"], row["arrivals"]),
                         ("app", "Host.exe.100.dmp", len(original), 1))
        self.assertNotEqual(row["os_version"], "")
        uploaded = self.box.read_ledger()

        # The same bytes under another name: a new upload for the program, a known dump here.
        self.box.add_dump(1, "Host.exe.200.dmp")
        self.run_program()
        self.assertEqual(self.receiver.stored(), {digest + ".dmp": original})
        self.assertEqual(self.receiver.rows()[digest]["arrivals"], 2)
        self.assertNotEqual(self.box.read_ledger(), uploaded)
        self.assertEqual(self.receiver.leftovers(), [])

    def test_a_wrong_key_is_refused_and_the_program_keeps_the_dump_for_later(self):
        self.box.register("a.json", "test_app", "com.x.app", self.receiver.url(), api_key="not-the-key")
        self.box.add_dump(0, "Host.exe.300.dmp")
        self.run_program()
        self.assertEqual(self.receiver.stored(), {})
        self.assertEqual(self.receiver.rows(), {})
        self.assertEqual(self.receiver.leftovers(), [])
        self.assertNotIn(b"Host.exe.300", self.box.read_ledger() or b"")
        self.receiver.wait_for_log("POST /api/crash 401")

    def test_a_dump_over_the_limit_gets_its_413_not_a_broken_pipe(self):
        # Bodies over maxUploadBytes (1 MiB here), a little and far: their
        # Content-Length is answered 413 at once, and the program (WinHTTP and
        # libcurl send the whole body before they read) reads that answer
        # because the receiver reads the rest away, however much it is.
        limit = 1 << 20
        receiver = rh.Receiver(max_upload=limit).__enter__()
        self.addCleanup(receiver.__exit__, None, None, None)
        self.box.register("a.json", "test_app", "com.x.app", receiver.url(), api_key="key-1")
        for number, times in enumerate((1.1, 16)):
            padding = random.Random(number).randbytes(int(limit * times))
            self.box.add_dump(0, f"Host.exe.40{number}.dmp", source=rh.dump_bytes("minidump2.dmp") + padding)
            self.run_program()
            uploads = json.loads((self.box.maker_folder / "last-run.json").read_bytes())["uploads"]
            self.assertEqual([(u["outcome"], u.get("httpStatus")) for u in uploads], [("not-accepted", 413)] * (number + 1),
                             (times, uploads))
            self.assertEqual(receiver.stored(), {})
            self.assertNotIn(b"Host.exe.40", self.box.read_ledger() or b"")
            receiver.wait_for_log("POST /api/crash 413", count=number + 1)

if __name__ == "__main__":
    unittest.main()
