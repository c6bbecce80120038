"""The receiver over HTTP: what it stores for good uploads, what it refuses and
with which status, the guarded pages, and a clean stop on SIGTERM."""

import json
import unittest
import urllib.parse
import zipfile

import receiver_harness as rh


class Receiving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = rh.Receiver(max_upload=1024 * 1024).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.receiver.__exit__(None, None, None)

    def assert_nothing_left(self, before_files, before_rows):
        self.assertEqual(self.receiver.stored().keys(), before_files.keys())
        self.assertEqual({k: v["arrivals"] for k, v in self.receiver.rows().items()},
                         {k: v["arrivals"] for k, v in before_rows.items()})
        self.assertEqual(self.receiver.leftovers(), [])

    def test_good_uploads_are_stored_byte_for_byte_under_their_sha256_with_their_facts(self):
        windows = rh.dump_bytes("windows.dmp")
        minidump2 = rh.dump_bytes("minidump2.dmp")
        # A dump holding the uploader's boundary makes it derive a longer one.
        holding_boundary = minidump2 + b"\r\n--" + rh.BOUNDARY.encode() + b"\r\n"
        cases = [
            ("stored", windows, rh.zip_archive([("Host.exe.1.dmp", windows)]), rh.BOUNDARY),
            ("deflate", minidump2, rh.zip_archive([("Host.exe.2.dmp", minidump2)], zipfile.ZIP_DEFLATED), rh.BOUNDARY),
            ("zip64 deflate", windows + b"64", rh.zip64_archive("Host.exe.3.dmp", windows + b"64"), rh.BOUNDARY),
            ("zip64 stored", minidump2 + b"64", rh.zip64_archive("Host.exe.4.dmp", minidump2 + b"64", zipfile.ZIP_STORED),
             rh.BOUNDARY),
            ("data descriptor deflate", windows + b"dd", rh.zip_with_data_descriptor("Host.exe.6.dmp", windows + b"dd"),
             rh.BOUNDARY),
            ("data descriptor stored", minidump2 + b"dd",
             rh.zip_with_data_descriptor("Host.exe.7.dmp", minidump2 + b"dd", zipfile.ZIP_STORED), rh.BOUNDARY),
            ("derived boundary", holding_boundary, rh.zip_archive([("Host.exe.5.DMP", holding_boundary)]),
             rh.BOUNDARY + "x7"),
        ]
        for label, dump, archive, boundary in cases:
            with self.subTest(label):
                self.assertIsNone(zipfile.ZipFile(__import__("io").BytesIO(archive)).testzip())
                body, content_type = rh.form_body(archive, boundary=boundary)
                status, answer = self.receiver.upload(body, content_type)
                self.assertEqual((status, answer), (200, {"status": "success"}))
                digest = rh.sha256(dump)
                self.assertEqual(self.receiver.stored()[digest + ".dmp"], dump)
                row = self.receiver.rows()[digest]
                self.assertEqual((row["product"], row["platform"], row["version"], row["os_version"], row["dump_size"],
                                  row["arrivals"]), ("Reverb", "win", "1.4.2", "Windows 10.0.19045", len(dump), 1))
                self.assertTrue(row["dump_name"].startswith("Host.exe."))
        self.assertEqual(self.receiver.leftovers(), [])
        row = self.receiver.rows()[rh.sha256(windows)]
        self.assertEqual(row["exception_code"], 0xC0000005)
        self.assertEqual(row["has_exception"], 1)
        self.assertEqual(row["module_name"], "electron.exe")
        self.assertNotEqual(row["module_version"], "")

    def test_the_same_dump_again_is_counted_not_stored_twice(self):
        dump = rh.dump_bytes("null_read_av.dmp")
        for count in (1, 2, 3):
            body, content_type = rh.form_body(rh.zip_archive([(f"Host.exe.{count}.dmp", dump)]))
            self.assertEqual(self.receiver.upload(body, content_type), (200, {"status": "success"}))
            self.assertEqual(self.receiver.rows()[rh.sha256(dump)]["arrivals"], count)
        self.assertEqual([name for name in self.receiver.stored() if name == rh.sha256(dump) + ".dmp"],
                         [rh.sha256(dump) + ".dmp"])
        row = self.receiver.rows()[rh.sha256(dump)]
        self.assertGreaterEqual(row["last_received_ms"], row["first_received_ms"])

    def test_refused_uploads_get_their_status_and_reason_and_leave_nothing_behind(self):
        dump = rh.dump_bytes("read_av_non_null.dmp")
        good_zip = rh.zip_archive([("Host.exe.9.dmp", dump)])
        broken_zip = bytearray(good_zip)
        broken_zip[200] ^= 0xFF  # inside the entry's data: the CRC no longer matches
        fields = [("product", "Reverb"), ("platform", "win"), ("version", "1"), ("osVersion", "x")]
        cases = [
            ("wrong key", rh.form_body(good_zip), "key-wrong", 401, "API key is not valid for this product"),
            ("missing key", rh.form_body(good_zip), None, 401, "missing X-API-Key header"),
            ("another product's key", rh.form_body(good_zip), "key-1", 401, "API key is not valid for this product"),
            ("unknown product", rh.form_body(good_zip, fields=[("product", "Chorus")] + fields[1:]), "key-reverb-1",
             401, "API key is not valid for this product"),
            ("broken zip", rh.form_body(bytes(broken_zip)), "key-reverb-1", 400, "CRC-32 of the entry does not match"),
            ("not a zip", rh.form_body(dump), "key-reverb-1", 400, "not a ZIP archive"),
            ("not a minidump", rh.form_body(rh.zip_archive([("Host.exe.9.dmp", b"MDMP is not enough" * 10)])),
             "key-reverb-1", 400, "the entry is not a minidump"),
            ("not a dmp entry", rh.form_body(rh.zip_archive([("notes.txt", dump)])), "key-reverb-1", 400,
             "the entry is not a .dmp file"),
            ("two entries", rh.form_body(rh.zip_archive([("a.dmp", dump), ("b.dmp", dump)])), "key-reverb-1", 400,
             "the archive must hold exactly one entry"),
            ("missing field", rh.form_body(good_zip, fields=fields[:3]), "key-reverb-1", 400,
             "missing form field osVersion"),
            ("file part misnamed", rh.form_body(good_zip, file_field="upload"), "key-reverb-1", 400,
             "the file part must be named files"),
            ("not multipart", (good_zip, "application/zip"), "key-reverb-1", 400, "expected a multipart/form-data body"),
            ("unterminated form", (rh.form_body(good_zip)[0][:-40], rh.form_body(good_zip)[1]), "key-reverb-1", 400,
             "malformed multipart/form-data body"),
            ("oversized", rh.form_body(rh.zip_archive([("Host.exe.9.dmp", dump * 80)])), "key-reverb-1", 413,
             "upload is larger than 1048576 bytes"),
        ]
        for label, (body, content_type), key, status, reason in cases:
            with self.subTest(label):
                before_files, before_rows = self.receiver.stored(), self.receiver.rows()
                answer_status, answer = self.receiver.upload(body, content_type, api_key=key)
                self.assertEqual(answer_status, status)
                self.assertEqual(answer["status"], "error")
                self.assertIn(reason, answer["reason"])
                self.assert_nothing_left(before_files, before_rows)
        self.assertNotIn(rh.sha256(dump) + ".dmp", self.receiver.stored())

    def test_an_oversized_body_is_refused_before_it_is_sent_when_the_client_asks_first(self):
        before_files, before_rows = self.receiver.stored(), self.receiver.rows()
        head = ("POST /api/crash HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: key-reverb-1\r\n"
                f"Content-Type: multipart/form-data; boundary={rh.BOUNDARY}\r\nContent-Length: 50000000\r\n"
                "Expect: 100-continue\r\n\r\n").encode()
        answer = rh.raw_exchange(self.receiver.port, head)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
        self.assertIn(b'"reason":"upload is larger than 1048576 bytes"', answer)
        self.assert_nothing_left(before_files, before_rows)

    def test_a_chunked_body_past_the_limit_is_cut_off(self):
        before_files, before_rows = self.receiver.stored(), self.receiver.rows()
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.9.dmp", rh.dump_bytes("windows.dmp") * 5)]))
        connection = __import__("http.client").client.HTTPConnection("127.0.0.1", self.receiver.port, timeout=30)
        try:
            connection.request("POST", "/api/crash", body=iter([body[i:i + 65536] for i in range(0, len(body), 65536)]),
                               headers={"Content-Type": content_type, "X-API-Key": "key-reverb-1"},
                               encode_chunked=True)
            response = connection.getresponse()
            self.assertEqual(response.status, 413)
        except (ConnectionResetError, BrokenPipeError):
            pass  # the server stopped reading; the client may not get to read the answer
        finally:
            connection.close()
        self.assert_nothing_left(before_files, before_rows)


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = rh.Receiver().__enter__()
        cls.dump = rh.dump_bytes("windows.dmp")
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.77.dmp", cls.dump)], zipfile.ZIP_DEFLATED))
        assert cls.receiver.upload(body, content_type)[0] == 200

    @classmethod
    def tearDownClass(cls):
        cls.receiver.__exit__(None, None, None)

    def test_pages_open_only_with_the_token_as_a_bearer_header(self):
        digest = rh.sha256(self.dump)
        bearer = {"Authorization": "Bearer " + rh.PAGE_TOKEN}
        cases = [
            # Without it a page sends the browser to sign in; a token in the query is not read.
            ("/", {}, 303),
            ("/?token=wrong", {}, 303),
            ("/?token=" + rh.PAGE_TOKEN[:-1], {}, 303),
            ("/", {"Authorization": "Bearer wrong"}, 303),
            ("/", {"Authorization": "Basic " + rh.PAGE_TOKEN}, 303),
            ("/?token=" + rh.PAGE_TOKEN, {}, 303),
            ("/", bearer, 200),
            (f"/crash/{digest}", {}, 303),
            (f"/crash/{digest}", bearer, 200),
            (f"/crash/{digest}/dump", {}, 303),
            (f"/crash/{'0' * 64}", bearer, 404),
            (f"/crash/{digest.upper()}", bearer, 404),
        ]
        for path, headers, status in cases:
            with self.subTest(path=path, headers=headers):
                answer_status, answer_headers, _ = self.receiver.request("GET", path, headers=headers)
                self.assertEqual(answer_status, status)
                if status == 303:
                    self.assertEqual(answer_headers["Location"], "/sign-in?next=" + urllib.parse.quote(path.split("?")[0], safe=""))
                elif status != 404:
                    self.assertIn("default-src 'none'", answer_headers.get("Content-Security-Policy", ""))

    def test_the_dump_downloads_as_stored(self):
        digest = rh.sha256(self.dump)
        status, headers, body = self.receiver.request("GET", f"/crash/{digest}/dump", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertEqual(body, self.dump)
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="Host.exe.77.dmp"')

    def test_the_crash_page_links_carry_no_token(self):
        digest = rh.sha256(self.dump)
        status, _, body = self.receiver.request("GET", f"/crash/{digest}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertIn(f'href="/crash/{digest}/dump"'.encode(), body)
        self.assertNotIn(b"token", body)
        self.assertIn(b"electron.exe", body)


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_cleanly_and_each_request_logs_one_line(self):
        with rh.Receiver() as receiver:
            body, content_type = rh.form_body(rh.zip_archive([("Host.exe.1.dmp", rh.dump_bytes())]))
            self.assertEqual(receiver.upload(body, content_type)[0], 200)
            self.assertEqual(receiver.upload(body, content_type, api_key="nope")[0], 401)
            self.assertEqual(receiver.request("GET", "/", headers=rh.BEARER)[0], 200)
            self.assertEqual(receiver.stop(), 0)
            lines = receiver.log().splitlines()
            requests = [line for line in lines if line.startswith("127.0.0.1 ")]
            # Lines are written once each answer is sent, so their order may vary.
            self.assertEqual(sorted(" ".join(line.split()[:4]) for line in requests),
                             ["127.0.0.1 GET / 200", "127.0.0.1 POST /api/crash 200", "127.0.0.1 POST /api/crash 401"])
            self.assertNotIn(rh.PAGE_TOKEN, receiver.log())
            # Started again on the same storage, it still knows the crash.
            receiver.start()
            self.assertEqual(receiver.upload(body, content_type)[0], 200)
            self.assertEqual(receiver.rows()[rh.sha256(rh.dump_bytes())]["arrivals"], 2)

    def test_a_bad_config_stops_at_start_with_its_reason(self):
        receiver = rh.Receiver(extra={"pageToken": "short"})
        try:
            with self.assertRaises(AssertionError) as caught:
                receiver.start()
        finally:
            receiver.__exit__(None, None, None)
        self.assertIn('"pageToken" must be a text of at least 16 characters', str(caught.exception))


if __name__ == "__main__":
    unittest.main()
