"""Retention end to end: the real receiver with maxDumpAgeDays and
maxStoredBytes removes the oldest dump files, keeps their rows (marked purged),
never removes a dump still waiting for processing, and answers 507 (not
success: the uploader keeps the dump) while the store is full, then accepts the
same upload once room is made. Judged from the storage folder and with sqlite3.

The dumps are small minidumps made here, each with its own exception offset
(so its own SHA-256), all of one size."""

import json
import sqlite3
import time
import unittest
from pathlib import Path

import receiver_harness as rh

DAY_MS = 24 * 3600 * 1000


def dump(number):
    return rh.minidump_with_module("C:\\Program Files\\Common Files\\VST3\\Reverb.vst3\\Contents\\x86_64-win\\Reverb.dll",
                                   offset=0x1000 + number)


DUMP_SIZE = len(dump(0))


@unittest.skipUnless(Path(rh.RECEIVER).is_file(), "needs the native build")
class Retention(unittest.TestCase):
    def receiver(self, **extra):
        receiver = rh.Receiver(extra={"minFreeDiskBytes": 0, **extra}).__enter__()
        self.addCleanup(receiver.__exit__, None, None, None)
        return receiver

    def send(self, receiver, number):
        body, content_type = rh.form_body(rh.zip_archive([(f"Host.exe.{number}.dmp", dump(number))]))
        return receiver.upload(body, content_type)

    def ended(self, receiver, data, timeout=60):
        """Waits until the crash's processing has ended (done or failed)."""
        digest = rh.sha256(data)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, _, body = receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
            if status == 200 and json.loads(body)["state"] in ("done", "failed"):
                return digest
            time.sleep(0.1)
        self.fail(f"{digest} was not processed: " + receiver.log())

    def kept(self, receiver):
        """SHA-256 -> (file on disk, row marked purged) for every row."""
        files = {name[:-4] for name in receiver.stored()}
        return {digest: (digest in files, bool(row["purged"])) for digest, row in receiver.rows().items()}

    def test_dumps_past_the_age_are_removed_and_their_rows_kept(self):
        receiver = self.receiver(maxDumpAgeDays=30)
        for number in (1, 2, 3):
            self.assertEqual(self.send(receiver, number)[0], 200)
        old, young, _ = (self.ended(receiver, dump(number)) for number in (1, 2, 3))
        self.assertEqual(receiver.stop(), 0)
        # Two received long ago; one of them still waits for processing.
        waiting = rh.sha256(dump(3))
        with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
            db.execute("UPDATE crashes SET first_received_ms = first_received_ms - ? WHERE sha256 IN (?, ?)",
                       (31 * DAY_MS, old, waiting))
            db.execute("UPDATE crashes SET processing_state = 'pending' WHERE sha256 = ?", (waiting,))
        receiver.start()  # the sweep runs at start
        self.assertEqual(self.kept(receiver), {old: (False, True), young: (True, False), waiting: (True, False)},
                         receiver.log())
        self.assertIn("retention: removed 1 dump files", receiver.log())
        # The crash is still there for the pages and the API.
        status, _, body = receiver.request("GET", f"/api/crash/{old}", headers=rh.BEARER)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["arrivals"], 1)

    def test_the_oldest_go_when_an_upload_would_pass_the_size(self):
        receiver = self.receiver(maxStoredBytes=2 * DUMP_SIZE + DUMP_SIZE // 2)
        digests = []
        for number in (1, 2, 3, 4):
            self.assertEqual(self.send(receiver, number), (200, {"status": "success"}))
            digests.append(self.ended(receiver, dump(number)))
        # Each upload past two made room by removing the oldest processed dump.
        self.assertEqual(self.kept(receiver), {digests[0]: (False, True), digests[1]: (False, True),
                                               digests[2]: (True, False), digests[3]: (True, False)})
        # A removed dump that arrives again is stored again (making room the same way).
        self.assertEqual(self.send(receiver, 1), (200, {"status": "success"}))
        kept = self.kept(receiver)
        self.assertEqual(kept[digests[0]], (True, False))
        self.assertEqual(sorted(kept.values()).count((True, False)), 2, kept)
        self.assertEqual(receiver.rows()[digests[0]]["arrivals"], 2)

    def test_a_full_store_answers_507_and_takes_the_upload_once_room_is_made(self):
        # No processing: every stored dump waits for its job and may not be removed.
        receiver = self.receiver(maxStoredBytes=2 * DUMP_SIZE + DUMP_SIZE // 2, processors=0)
        for number in (1, 2):
            self.assertEqual(self.send(receiver, number)[0], 200)
        status, answer = self.send(receiver, 3)
        self.assertEqual(status, 507, answer)
        self.assertEqual(answer["status"], "error")
        self.assertIn("maxStoredBytes", answer["reason"])
        self.assertNotIn(rh.sha256(dump(3)), self.kept(receiver))
        self.assertEqual(receiver.leftovers(), [])

        # Processing runs again: the oldest processed dump makes room and the same upload is taken.
        self.assertEqual(receiver.stop(), 0)
        config = json.loads(receiver.config_path.read_text())
        config["processors"] = 1
        receiver.config_path.write_text(json.dumps(config))
        receiver.start()
        self.ended(receiver, dump(1))
        self.ended(receiver, dump(2))
        self.assertEqual(self.send(receiver, 3), (200, {"status": "success"}))
        first = rh.sha256(dump(1))
        self.assertEqual(self.kept(receiver)[first], (False, True))
        # The refusal is counted, as the store's.
        with sqlite3.connect(f"file:{receiver.storage / 'index.sqlite3'}?mode=ro", uri=True) as db:
            counts = db.execute("SELECT product, reason, count FROM refusals").fetchall()
        self.assertEqual(counts, [("Reverb", "could not store", 1)])


if __name__ == "__main__":
    unittest.main()
