"""Refused uploads counted by product and reason: every refusal of the upload
path, sent to the real receiver over loopback, lands in the index's counts
under the product its form named (cut at 64 bytes; empty when none was read)
and one of the seven reasons; pages and symbol files are not counted. Read back
with sqlite3 after the receiver's stop (its last flush)."""

import collections
import sqlite3
import unittest
from pathlib import Path

import receiver_harness as rh


def fields(product="Reverb", version="1.4.2"):
    return [("product", product), ("platform", "win"), ("version", version), ("osVersion", "Windows 10.0.19045")]


@unittest.skipUnless(Path(rh.RECEIVER).is_file(), "needs the native build")
class RefusedUploads(unittest.TestCase):
    def test_each_refusal_is_counted_by_product_and_reason(self):
        receiver = rh.Receiver(max_upload=64 * 1024, extra={"minFreeDiskBytes": 0, "maxDumpBytes": 2048,
                                                            "processors": 0}).__enter__()
        self.addCleanup(receiver.__exit__, None, None, None)
        good_zip = rh.zip_archive([("Host.exe.1.dmp", rh.minidump_with_module("C:\\Plugins\\Reverb.dll"))])
        long_product = "P" * 70
        # (status, form body and type, API key) -> the count expected.
        cases = [
            (401, rh.form_body(good_zip), "key-wrong", ("Reverb", "wrong key")),
            (401, rh.form_body(good_zip), None, ("Reverb", "wrong key")),
            (401, rh.form_body(good_zip, fields("Delay")), "key-1", ("Delay", "unknown product")),
            (401, rh.form_body(good_zip, fields(long_product)), "key-1", ("P" * 64, "unknown product")),
            (413, rh.form_body(b"\0" * (100 * 1024)), "key-reverb-1", ("", "too large")),
            (400, rh.form_body(rh.zip_archive([("Host.exe.1.dmp", b"MDMP" + b"\0" * 4096)])), "key-reverb-1",
             ("Reverb", "too large")),  # past maxDumpBytes once inflated
            (400, rh.form_body(good_zip, fields()[:2]), "key-reverb-1", ("Reverb", "bad form")),
            (400, (b"product=Reverb", "application/x-www-form-urlencoded"), "key-reverb-1", ("", "bad form")),
            (400, rh.form_body(b"not a zip at all"), "key-reverb-1", ("Reverb", "bad ZIP")),
            (400, rh.form_body(rh.zip_archive([("a.dmp", b"MDMP"), ("b.dmp", b"MDMP")])), "key-reverb-1",
             ("Reverb", "bad ZIP")),
            (400, rh.form_body(rh.zip_archive([("Host.exe.1.dmp", b"PK not a minidump")])), "key-reverb-1",
             ("Reverb", "not a minidump")),
        ]
        expected = collections.Counter()
        for status, (body, content_type), key, counted in cases:
            answer = receiver.upload(body, content_type, api_key=key)
            self.assertEqual(answer[0], status, (counted, answer))
            expected[counted] += 1
        # Accepted uploads, pages and symbol files are not refusals of uploads.
        self.assertEqual(receiver.upload(*rh.form_body(good_zip))[0], 200)
        self.assertEqual(receiver.request("GET", "/")[0], 303)  # to the sign-in page
        self.assertEqual(receiver.request("PUT", "/symbols/a.pdb/0/a.pdb", b"x")[0], 401)
        self.assertEqual(receiver.request("POST", "/elsewhere", b"x")[0], 404)

        self.assertEqual(receiver.stop(), 0)  # the last counts are written at stop
        with sqlite3.connect(f"file:{receiver.storage / 'index.sqlite3'}?mode=ro", uri=True) as db:
            stored = {(product, reason): count for day, product, reason, count in
                      db.execute("SELECT day, product, reason, count FROM refusals")}
            days = {day for (day,) in db.execute("SELECT DISTINCT day FROM refusals")}
        self.assertEqual(stored, dict(expected))
        self.assertEqual(len(days), 1)
        self.assertRegex(days.pop(), r"^\d{4}-\d{2}-\d{2}$")
        # Nothing of the refused bodies is kept.
        self.assertEqual(receiver.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
