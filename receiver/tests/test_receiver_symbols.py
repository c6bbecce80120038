"""Symbol uploads to the real receiver: the test plug-in's DLL and PDB
(CRASH_PLUGIN_DIR, made by the crash_plugin_binaries fixture), their store
paths computed from their bytes by test_symbols_tool's struct readers."""

import os
import threading
import unittest
from pathlib import Path

import receiver_harness as rh
from test_symbols_tool import pdb_path, pe_path

PLUGIN = Path(os.environ.get("CRASH_PLUGIN_DIR") or rh.REPO / "build" / "crash_plugin")
SYMBOLS_TOKEN = "symbols-token-0123456789"


@unittest.skipUnless((PLUGIN / "1.0").is_dir(), "needs the test plug-in's build")
class SymbolUploads(unittest.TestCase):
    def test_of_sixteen_puts_of_one_new_file_at_once_exactly_one_creates_it(self):
        files = [(PLUGIN / "1.0" / "crash_plugin.dll", pe_path), (PLUGIN / "1.0" / "crash_plugin.pdb", pdb_path)]
        with rh.Receiver(extra={"symbolsToken": SYMBOLS_TOKEN, "processors": 0, "minFreeDiskBytes": 0}) as receiver:
            for file, store_path in files:
                with self.subTest(file.name):
                    data = file.read_bytes()
                    path = "/" + store_path(file)
                    statuses = []
                    barrier = threading.Barrier(16)

                    def put():
                        barrier.wait(30)
                        statuses.append(receiver.request("PUT", path, data, {
                            "Authorization": f"Bearer {SYMBOLS_TOKEN}", "Content-Type": "application/octet-stream"})[0])

                    threads = [threading.Thread(target=put) for _ in range(16)]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join(120)
                    self.assertEqual(sorted(statuses), [200] * 15 + [201])
                    self.assertEqual((receiver.storage / path.lstrip("/")).read_bytes(), data)
            self.assertEqual(receiver.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
