"""Load and faults: a hundred concurrent uploads over loopback are each stored
exactly once, and a receiver killed with SIGKILL in the middle of uploads keeps,
after a restart, every upload it had answered with success, in a database that
passes SQLite's integrity check."""

import threading
import unittest
import zipfile

import receiver_harness as rh


def distinct_dumps(count, source="minidump2.dmp"):
    # Bytes after the last stream change nothing a reader looks at, but the SHA-256.
    base = rh.dump_bytes(source)
    return [base + b"distinct-%04d" % i for i in range(count)]


def upload_all(receiver, forms, results, barrier=None):
    """Posts every (index, body, content_type) in its own thread; results[index] = status or the error."""

    def post(index, body, content_type):
        if barrier:
            barrier.wait()
        try:
            results[index] = receiver.upload(body, content_type)[0]
        except OSError as error:
            results[index] = error

    threads = [threading.Thread(target=post, args=form) for form in forms]
    for thread in threads:
        thread.start()
    return threads


class Load(unittest.TestCase):
    def test_a_hundred_concurrent_uploads_store_each_dump_once_and_count_every_arrival(self):
        dumps = distinct_dumps(20)
        forms = []
        for index in range(100):
            dump = dumps[index % 20]
            body, content_type = rh.form_body(rh.zip_archive([(f"Host.exe.{index}.dmp", dump)], zipfile.ZIP_DEFLATED))
            forms.append((index, body, content_type))
        # All from this one machine's address at once: above the per-address limit's default.
        with rh.Receiver(extra={"maxConnectionsPerAddress": 200}) as receiver:
            results = {}
            barrier = threading.Barrier(len(forms))
            for thread in upload_all(receiver, forms, results, barrier):
                thread.join(120)
            self.assertEqual(sorted(results.values(), key=str), [200] * 100, results)
            stored = receiver.stored()
            self.assertEqual(stored, {rh.sha256(dump) + ".dmp": dump for dump in dumps})
            self.assertEqual({sha: row["arrivals"] for sha, row in receiver.rows().items()},
                             {rh.sha256(dump): 5 for dump in dumps})
            self.assertEqual(receiver.leftovers(), [])
            self.assertEqual(receiver.stop(), 0)
            self.assertEqual(receiver.integrity(), "ok")


class Faults(unittest.TestCase):
    def test_after_sigkill_every_answered_upload_is_there_and_the_index_is_sound(self):
        dumps = distinct_dumps(60, "windows.dmp")
        forms = []
        for index, dump in enumerate(dumps):
            body, content_type = rh.form_body(rh.zip_archive([(f"Host.exe.{index}.dmp", dump)]))
            forms.append((index, body, content_type))
        with rh.Receiver(max_upload=8 * 1024 * 1024) as receiver:
            results = {}
            some_answered = threading.Event()
            threads = []
            # Twelve uploaders at a time, one after another, until the receiver dies.
            lock = threading.Lock()
            pending = list(forms)

            def uploader():
                while True:
                    with lock:
                        if not pending:
                            return
                        index, body, content_type = pending.pop(0)
                    try:
                        results[index] = receiver.upload(body, content_type)[0]
                    except OSError as error:
                        results[index] = error
                    if sum(1 for r in list(results.values()) if r == 200) >= 10:
                        some_answered.set()

            for _ in range(12):
                thread = threading.Thread(target=uploader)
                thread.start()
                threads.append(thread)
            self.assertTrue(some_answered.wait(120), results)
            receiver.kill()
            for thread in threads:
                thread.join(120)
            answered = [dumps[i] for i, status in results.items() if status == 200]
            refused = [i for i, status in results.items() if status != 200]
            self.assertGreaterEqual(len(answered), 10)
            self.assertTrue(refused, "the kill came after every upload: nothing was in flight")

            receiver.start()
            self.assertEqual(receiver.leftovers(), [])  # partial uploads are cleared at start
            self.assertEqual(receiver.integrity(), "ok")
            stored, rows = receiver.stored(), receiver.rows()
            for dump in answered:
                digest = rh.sha256(dump)
                self.assertEqual(stored.get(digest + ".dmp"), dump)
                self.assertEqual(rows[digest]["arrivals"], 1)
                self.assertEqual(rows[digest]["dump_size"], len(dump))
            # Every row has its file: the file is made durable before the row.
            for digest in rows:
                self.assertIn(digest + ".dmp", stored)
            # And it goes on receiving.
            body, content_type = rh.form_body(rh.zip_archive([("Host.exe.x.dmp", dumps[-1] + b"after")]))
            self.assertEqual(receiver.upload(body, content_type)[0], 200)
            self.assertEqual(receiver.stop(), 0)


if __name__ == "__main__":
    unittest.main()
