"""The receiver with its index in PostgreSQL ("database" in the config): two
receivers on one database count every upload of the same dumps once each, and
a database that cannot be reached gives 503 (never success) until it is back,
without a restart. Rows are read back with psql, not through the receiver.

CRASHREPORTER_TEST_DATABASE is the URI of a server to make databases on
(ctest starts one with scripts/test-postgres.sh and sets it)."""

import glob
import os
import shutil
import subprocess
import threading
import time
import unittest
import uuid
import zipfile

import receiver_harness as rh

SERVER_URI = os.environ.get("CRASHREPORTER_TEST_DATABASE")


def psql_program():
    found = shutil.which("psql")
    if found:
        return found
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/psql"))
    return candidates[-1] if candidates else "psql"


def with_database(uri, name):
    """The URI with its database name (the path after the host part) replaced."""
    scheme, rest = uri.split("://", 1)
    query = ""
    if "?" in rest:
        rest, query = rest.split("?", 1)
        query = "?" + query
    host = rest.split("/", 1)[0]
    return f"{scheme}://{host}/{name}{query}"


def psql(uri, sql):
    """The first field of each row, as text."""
    done = subprocess.run([psql_program(), uri, "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"psql {sql!r}: {done.stderr}")
    return [line for line in done.stdout.splitlines() if line]


@unittest.skipUnless(SERVER_URI, "CRASHREPORTER_TEST_DATABASE is not set (ctest starts a PostgreSQL server and sets it)")
class SharedIndex(unittest.TestCase):
    def setUp(self):
        # A name of our own making, so it may sit in the SQL text.
        self.name = "receiver_" + uuid.uuid4().hex[:16]
        psql(SERVER_URI, f"CREATE DATABASE {self.name}")
        self.uri = with_database(SERVER_URI, self.name)

    def tearDown(self):
        psql(SERVER_URI, f"DROP DATABASE {self.name} WITH (FORCE)")

    def arrivals(self):
        return dict(line.split("|") for line in psql(self.uri, "SELECT sha256 || '|' || arrivals FROM crashes"))

    def test_two_receivers_on_one_database_count_every_upload_once(self):
        base = rh.dump_bytes()
        dumps = [base + b"shared-%02d" % i for i in range(10)]
        forms = [rh.form_body(rh.zip_archive([(f"Host.exe.{i}.dmp", dumps[i % 10])], zipfile.ZIP_DEFLATED))
                 for i in range(30)]
        with rh.Receiver(extra={"database": self.uri}) as first, rh.Receiver(extra={"database": self.uri}) as second:
            receivers = [first, second]
            statuses = {}
            barrier = threading.Barrier(len(forms))

            def post(index):
                barrier.wait()
                statuses[index] = receivers[index % 2].upload(*forms[index])[0]

            threads = [threading.Thread(target=post, args=(i,)) for i in range(len(forms))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)
            self.assertEqual(list(statuses.values()), [200] * len(forms), statuses)
            self.assertEqual(self.arrivals(), {rh.sha256(dump): "3" for dump in dumps})
            self.assertEqual(psql(self.uri, "SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"), ["11 11"])
            self.assertEqual(first.stop(), 0)
            self.assertEqual(second.stop(), 0)

    def test_an_unreachable_database_gives_503_until_it_is_back(self):
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.1.dmp", rh.dump_bytes())]))
        sha = rh.sha256(rh.dump_bytes())
        with rh.Receiver(extra={"database": self.uri}) as receiver:
            self.assertEqual(receiver.upload(body, content_type), (200, {"status": "success"}))

            # Its sessions ended and new ones refused, as while the server restarts.
            psql(SERVER_URI, f"ALTER DATABASE {self.name} ALLOW_CONNECTIONS false")
            psql(SERVER_URI, "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                             f"WHERE datname = '{self.name}'")
            status, answer = receiver.upload(body, content_type)
            self.assertEqual(status, 503)
            self.assertEqual(answer["status"], "error")
            status, _, _ = receiver.request("GET", f"/", headers=rh.BEARER)
            self.assertEqual(status, 503)

            psql(SERVER_URI, f"ALTER DATABASE {self.name} ALLOW_CONNECTIONS true")
            self.assertEqual(receiver.upload(body, content_type), (200, {"status": "success"}))
            self.assertEqual(self.arrivals(), {sha: "2"})
            status, _, page = receiver.request("GET", f"/", headers=rh.BEARER)
            self.assertEqual(status, 200)
            self.assertEqual(receiver.stop(), 0)

    def test_a_starting_receiver_leaves_alone_what_other_receivers_on_its_folder_are_writing(self):
        # The storage as a second receiver finds it while a first one is taking
        # uploads: one upload's body being written to tmp/, one dump linked
        # whose row is being committed, and the leftovers of a receiver killed
        # long ago (a temporary file and a dump without a row, a few minutes old).
        live, linked, stale = (rh.minidump_with_module(f"C:\\P\\{name}.dll") for name in ("Live", "Linked", "Stale"))
        long_ago = time.time() - 300
        receiver = rh.Receiver(extra={"database": self.uri})
        self.addCleanup(receiver.__exit__, None, None, None)
        (receiver.storage / "tmp").mkdir(parents=True)
        (receiver.storage / "dumps").mkdir()
        (receiver.storage / "tmp" / "dump-live").write_bytes(live[:100])
        (receiver.storage / "tmp" / "dump-stale").write_bytes(stale[:100])
        os.utime(receiver.storage / "tmp" / "dump-stale", (long_ago, long_ago))
        (receiver.storage / "dumps" / f"{rh.sha256(linked)}.dmp").write_bytes(linked)
        (receiver.storage / "dumps" / f"{rh.sha256(stale)}.dmp").write_bytes(stale)
        os.utime(receiver.storage / "dumps" / f"{rh.sha256(stale)}.dmp", (long_ago, long_ago))
        receiver.start()
        self.assertEqual(receiver.leftovers(), ["dump-live"])
        self.assertEqual(self.arrivals(), {rh.sha256(stale): "1"})
        # The first receiver's upload of the linked dump commits its row: counted once.
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.2.dmp", linked)]))
        self.assertEqual(receiver.upload(body, content_type), (200, {"status": "success"}))
        self.assertEqual(self.arrivals(), {rh.sha256(stale): "1", rh.sha256(linked): "1"})
        self.assertEqual(receiver.stop(), 0)

    def test_a_receiver_does_not_start_without_its_database(self):
        receiver = rh.Receiver(extra={"database": "postgresql:///crashes?host=/nonexistent-folder"})
        try:
            with self.assertRaises(AssertionError) as ended:
                receiver.start()
            self.assertIn("nonexistent-folder", str(ended.exception))
        finally:
            receiver.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
