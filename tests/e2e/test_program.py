"""The real program, end to end: folders, registrations, discovery, upload and
the ledger, against a loopback receiving server. Runs the native program or the
Windows .exe under Wine, as CRASHREPORTER_PROGRAM says."""

import json
import os
import resource
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PROGRAM = harness.current_program()
NATIVE = PROGRAM.name == "native"
# 2024-01-01 00:00:00 UTC, and its upload-key time field.
JAN_2024_NS = 1704067200 * 10**9
JAN_2024_KEY = "13348540800000"


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.box = PROGRAM.new_sandbox()

    def run_once(self, **kwargs):
        result = harness.run_program(PROGRAM, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def uploading(self, path):
        return "Uploading crash log: " + PROGRAM.program_path(path)

    def ledger_keys(self):
        data = self.box.read_ledger()
        return None if data is None else json.loads(data)


class Foundation(ProgramTest):
    def test_arguments_change_nothing_and_an_empty_pass_still_writes_the_ledger(self):
        before = self.box.snapshot()
        result = self.run_once(args=["--help", "/upload", "x"])
        self.assertEqual(result.stderr, b"")
        written = {p: d for p, d in self.box.snapshot().items() if before.get(p) != d}
        report = self.box.maker_folder / "last-run.json"
        self.assertEqual(written.keys(), {self.box.ledger, report})
        self.assertEqual(written[self.box.ledger], b"[]")
        self.assertEqual(json.loads(written[report])["uploads"], [])

    def test_crash_dump_folders_are_searched_in_candidate_order(self):
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.app", server.url())
            dumps = [self.box.add_dump(2, "c.dmp"), self.box.add_dump(0, "a.dmp"), self.box.add_dump(1, "b.dmp")]
            result = self.run_once()
        self.assertEqual(result.lines, [self.uploading(dumps[1]), self.uploading(dumps[2]), self.uploading(dumps[0])])

    def test_odd_candidates_are_left_out_without_harm(self):
        folders = self.box.crash_dump_folders
        folders[0].parent.mkdir(parents=True, exist_ok=True)
        folders[0].write_bytes(b"a regular file named CrashDumps")
        folders[1].parent.mkdir(parents=True, exist_ok=True)
        os.symlink(self.box.profile / "gone", folders[1])
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.app", server.url())
            dump = self.box.add_dump(2, "c.dmp")
            result = self.run_once()
        self.assertEqual(result.lines, [self.uploading(dump)])

    def test_a_second_instance_ends_at_once_and_writes_nothing(self):
        # The first instance is held in its upload by an answer still on its way: it
        # waits for that (up to 30 s), where it gives a silent server up after 5 s, so
        # it is certainly still running however long the second one takes to start.
        release = threading.Event()

        with harness.ReceivingServer(lambda request: harness.Trickle(release)) as server:
            self.box.register("a.json", "test_app", "com.x.app", server.url())
            self.box.add_dump(0, "a.dmp")
            first = harness.start_program(PROGRAM)
            try:
                self.assertTrue(server.request_seen.wait(60), "the first instance never uploaded")
                second = self.run_once()
                self.assertIsNone(first.poll(), "the first instance ended before the second one did")
                self.assertEqual(second.stderr, b"")
                self.assertIsNone(self.box.read_ledger())  # the first one has not saved yet
            finally:
                release.set()
                first.wait(60)
                first.stderr_file.close()
            self.assertEqual(len(server.requests), 1)
        self.assertEqual(len(self.ledger_keys()), 1)

    @unittest.skipUnless(NATIVE, "the POSIX lock file")
    def test_a_held_lock_file_keeps_the_program_out(self):
        import fcntl
        lock = PROGRAM.lock_file()
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.run_once()
            self.assertIsNone(self.box.read_ledger())
        self.run_once()
        self.assertEqual(self.box.read_ledger(), b"[]")


class RegistrationsAndLedger(ProgramTest):
    def test_machine_wide_registration_wins_and_bad_files_are_skipped(self):
        with harness.ReceivingServer() as server:
            self.box.register("Reverb.JSON", "test_app", "same", server.url(), api_key="machine", machine_wide=True)
            self.box.register("Reverb.json", "test_app", "same", server.url(), api_key="user")
            self.box.register("bom.json", "x", "bom", server.url(), text=b"\xef\xbb\xbf{}")
            self.box.register("broken.json", "x", "broken", server.url(), text='{"pluginID":"broken"')
            self.box.register("old.json.bak", "test_app", "bak", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertEqual([r.header("X-API-Key") for r in server.requests], ["machine"])

    def test_each_dump_is_sent_once_per_plugin_across_runs(self):
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.register("b.json", "kernel32", "com.x.B", server.url())
            dump = self.box.add_dump(0, "Host.exe.4711.dmp", mtime=JAN_2024_NS)
            first = self.run_once()
            second = self.run_once()
        self.assertEqual(first.lines, [self.uploading(dump)] * 2)
        self.assertEqual(second.lines, [])
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(sorted(self.ledger_keys()), [
            "com.x.A|0.0.0|Host.exe.4711.dmp|" + JAN_2024_KEY,
            "com.x.B|5.1.2600|Host.exe.4711.dmp|" + JAN_2024_KEY,
        ])

    def test_same_key_in_two_folders_is_sent_once_unless_the_first_failed(self):
        for answer, expected_uploads in ((b'{"status":"success"}', 1), (b'{"status":"error"}', 2)):
            with self.subTest(answer=answer):
                self.box = PROGRAM.new_sandbox()
                with harness.ReceivingServer(lambda r, a=answer: (200, a)) as server:
                    self.box.register("a.json", "test_app", "com.x.A", server.url())
                    self.box.add_dump(0, "same.dmp", mtime=JAN_2024_NS)
                    self.box.add_dump(1, "same.dmp", mtime=JAN_2024_NS)
                    self.run_once()
                self.assertEqual(len(server.requests), expected_uploads)

    def test_a_key_already_in_the_ledger_is_neither_sent_nor_logged(self):
        self.box.ledger.parent.mkdir(parents=True)
        key = "com.x.A|0.0.0|a.dmp|" + JAN_2024_KEY
        self.box.ledger.write_text('[\n  "%s",\n  1\n]\n' % key)
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp", mtime=JAN_2024_NS)
            result = self.run_once()
        self.assertEqual((result.stderr, server.requests), (b"", []))
        # The hand-formatted ledger comes back compact, the number as an empty key.
        self.assertEqual(self.box.read_ledger(), ('["%s",""]' % key).encode())

    def test_a_failed_upload_is_never_recorded_and_is_tried_again(self):
        with harness.ReceivingServer(lambda r: (200, b'{"status":"ok"}')) as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
            self.assertEqual(self.box.read_ledger(), b"[]")
            server.answer = lambda r: (200, b'{"status":"success"}')
            self.run_once()
            self.run_once()
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(len(self.ledger_keys()), 1)

    def test_existing_keys_are_kept_and_new_ones_appended(self):
        self.box.ledger.parent.mkdir(parents=True)
        self.box.ledger.write_bytes(b'["a", 1, "b","a"]')
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp", mtime=JAN_2024_NS)
            self.run_once()
        self.assertEqual(self.box.read_ledger(),
                         b'["a","","b","a","com.x.A|0.0.0|a.dmp|' + JAN_2024_KEY.encode() + b'"]')

    def test_a_damaged_ledger_is_kept_beside_and_its_whole_keys_still_count(self):
        key_a = "com.x.A|0.0.0|a.dmp|" + JAN_2024_KEY
        key_b = "com.x.A|0.0.0|b.dmp|" + JAN_2024_KEY
        whole = ('["%s","%s"]' % (key_a, key_b)).encode()
        cut = whole[:whole.index(b"b.dmp")]  # a write cut short: the first key whole, the second not
        cases = [(cut, 1), (b"\xef\xbb\xbf" + whole, 2), (b"garbage", 0), (b'{"a":1}', 0), (b"null", 0), (b"", 0),
                 (b"\xef\xbb\xbf", 0), (b"[", 0)]
        for text, salvaged in cases:
            with self.subTest(text=text):
                self.box = PROGRAM.new_sandbox()
                self.box.ledger.parent.mkdir(parents=True)
                self.box.ledger.write_bytes(text)
                (self.box.maker_folder / "uploaded.json.damaged").write_bytes(b"an older copy")
                with harness.ReceivingServer() as server:
                    self.box.register("a.json", "test_app", "com.x.A", server.url())
                    self.box.add_dump(0, "a.dmp", mtime=JAN_2024_NS)
                    self.box.add_dump(0, "b.dmp", mtime=JAN_2024_NS)
                    self.run_once()
                sent = sorted(part[1] for r in server.requests for part in r.form() if part[0] == "files")
                expected = [k for k in ("a.zip", "b.zip") if (k == "a.zip" and salvaged < 1) or
                            (k == "b.zip" and salvaged < 2)]
                self.assertEqual(sent, expected)
                self.assertEqual((self.box.maker_folder / "uploaded.json.damaged").read_bytes(), text)
                self.assertEqual(sorted(self.ledger_keys()), [key_a, key_b])
                report = json.loads((self.box.maker_folder / "last-run.json").read_bytes())
                self.assertEqual((report["ledger"], report["ledgerSalvagedKeys"]), ("damaged", salvaged))

    def test_a_whole_ledger_leaves_no_copy(self):
        self.box.ledger.parent.mkdir(parents=True)
        self.box.ledger.write_bytes(b'[ "x" ]')
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertFalse((self.box.maker_folder / "uploaded.json.damaged").exists())
        report = json.loads((self.box.maker_folder / "last-run.json").read_bytes())
        self.assertEqual(report["ledger"], "read")
        self.assertNotIn("ledgerSalvagedKeys", report)

    def test_a_ledger_that_cannot_be_read_is_not_saved_over(self):
        self.box.ledger.mkdir(parents=True)  # something is there, and it is no readable file
        (self.box.ledger / "keep").write_bytes(b"x")
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertEqual(len(server.requests), 1)
        self.assertTrue(self.box.ledger.is_dir())
        self.assertFalse((self.box.maker_folder / "uploaded.json.tmp").exists())

    def test_a_save_that_cannot_make_its_temporary_file_keeps_the_old_ledger(self):
        old = b'["com.x.A|1.0.0|old.dmp|1"]'
        self.box.ledger.parent.mkdir(parents=True)
        self.box.ledger.write_bytes(old)
        (self.box.maker_folder / "uploaded.json.tmp").mkdir()
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(self.box.read_ledger(), old)

    @unittest.skipUnless(NATIVE, "a file-size limit makes the write fail half-way")
    def test_a_save_whose_write_fails_keeps_the_old_ledger_and_no_temporary_file(self):
        old = json.dumps(["com.x.A|1.0.0|old%d.dmp|1" % i for i in range(100)], separators=(",", ":")).encode()
        self.box.ledger.parent.mkdir(parents=True)
        self.box.ledger.write_bytes(old)

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(old) - 10, resource.RLIM_INFINITY))

        self.run_once(preexec_fn=limit_file_size)
        self.assertEqual(self.box.read_ledger(), old)
        self.assertEqual(sorted(p.name for p in self.box.maker_folder.iterdir()), ["last-run.json", "uploaded.json"])


    def test_names_outside_the_ansi_code_page_are_keyed_and_sent_in_utf8(self):
        # Under Wine the ANSI code page is 1252: "ô" has a form there, the katakana have none.
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            latin = self.box.add_dump(0, "H\u00f4te.dmp", mtime=JAN_2024_NS)
            katakana = self.box.add_dump(1, "\u30af\u30e9\u30c3\u30b7\u30e5.dmp", mtime=JAN_2024_NS)
            result = self.run_once()
            self.assertEqual(self.run_once().stderr, b"")  # both were recorded: nothing goes twice
        latin_text = "H\u00f4te".encode("cp1252" if not NATIVE else "utf-8")
        katakana_text = "\u30af\u30e9\u30c3\u30b7\u30e5".encode("utf-8")
        lines = result.stderr.splitlines()
        self.assertTrue(lines[0].endswith(latin_text + b".dmp"), lines)
        self.assertTrue(lines[1].endswith(katakana_text + b".dmp"), lines)
        self.assertEqual(json.loads(self.box.read_ledger().decode("latin-1")),
                         ["com.x.A|0.0.0|%s.dmp|%s" % (name.decode("latin-1"), JAN_2024_KEY)
                          for name in (latin_text, katakana_text)])
        sent = {}
        for request in server.requests:
            files = [part for part in request.form() if part[0] == "files"][0]
            (entry, data), = harness.zip_entries(files[3])
            # zipfile reads names without the UTF-8 flag as code page 437; take the bytes back.
            sent[entry.encode("cp437")] = data
        self.assertEqual(sent, {latin_text + b".dmp": latin.read_bytes(), katakana_text + b".dmp": katakana.read_bytes()})


class Discovery(ProgramTest):
    def test_listing_rules(self):
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            folder = self.box.crash_dump_folders[0]
            expected = [self.box.add_dump(0, name) for name in ("upper.DMP", "mixed.Dmp")]
            for name in ("crash.dmp.tmp", "crash.dm", ".dmp", "empty.dmp", "text.dmp"):
                self.box.add_dump(0, name, source=b"" if name == "empty.dmp" else (harness.MINIDUMPS /
                                                                                  "minidump2.dmp").read_bytes())
            (folder / "text.dmp").write_bytes(b"not a minidump at all")
            (folder / "old.dmp").mkdir()
            (folder / "old.dmp" / "inner.dmp").write_bytes((harness.MINIDUMPS / "minidump2.dmp").read_bytes())
            (folder / "half.dmp").write_bytes((harness.MINIDUMPS / "minidump2.dmp").read_bytes()[:3000])
            elsewhere = self.box.profile / "elsewhere.bin"
            elsewhere.write_bytes((harness.MINIDUMPS / "minidump2.dmp").read_bytes())
            os.symlink(elsewhere, folder / "link.dmp")
            os.symlink(self.box.profile, folder / "folderlink.dmp")
            os.symlink(self.box.profile / "gone", folder / "dangling.dmp")
            expected.append(folder / "link.dmp")
            self.run_once()
        sent = sorted(part[1] for request in server.requests for part in request.form() if part[0] == "files")
        self.assertEqual(sent, sorted(p.stem + ".zip" for p in expected))

    def test_a_dump_completed_after_one_run_is_found_by_the_next(self):
        whole = (harness.MINIDUMPS / "windows.dmp").read_bytes()
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "electron.exe", "com.x.A", server.url())
            dump = self.box.add_dump(0, "growing.dmp", source=whole[: len(whole) // 3])
            self.assertEqual(self.run_once().lines, [])
            dump.write_bytes(whole)
            self.assertEqual(self.run_once().lines, [self.uploading(dump)])
        self.assertEqual(server.requests[0].form()[2][3], b"1.4.3")

    def test_one_dump_for_two_registrations_goes_twice_with_each_version(self):
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.App", server.url(), api_key="k-app")
            self.box.register("b.json", "kernel32", "com.x.Kernel", server.url(), api_key="k-kernel")
            self.box.add_dump(1, "both.dmp")
            self.run_once()
        seen = sorted((r.header("X-API-Key"), dict((p[0], p[3]) for p in r.form())["version"])
                      for r in server.requests)
        self.assertEqual(seen, [("k-app", b"0.0.0"), ("k-kernel", b"5.1.2600")])


class Upload(ProgramTest):
    def test_what_the_server_receives(self):
        dump_bytes = (harness.MINIDUMPS / "minidump2.dmp").read_bytes()
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.vostel.Reverb", server.url("/api/crash?x=1"),
                              api_key="s3cret-key")
            dump = self.box.add_dump(0, "Host.exe.1234.dmp")
            result = self.run_once()
        self.assertEqual(result.lines, [self.uploading(dump)])
        (request,) = server.requests
        self.assertEqual(request.request_line, "POST /api/crash?x=1 HTTP/1.1")
        names = [name.lower() for name, _ in request.headers]
        self.assertLess(names.index("content-type"), names.index("x-api-key"))
        self.assertNotIn("expect", names)
        self.assertNotIn("accept", names)
        self.assertEqual(request.header("User-Agent"), "CrashReporter/1.0")
        self.assertEqual(request.header("X-API-Key"), "s3cret-key")
        self.assertEqual(int(request.header("Content-Length")), len(request.body))
        self.assertEqual(request.header("Content-Type"),
                         "multipart/form-data; boundary=----CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt")
        parts = request.form()
        self.assertEqual([p[0] for p in parts], ["product", "platform", "version", "osVersion", "files"])
        self.assertEqual([p[3] for p in parts[:3]], [b"Reverb", b"win", b"0.0.0"])
        self.assertRegex(parts[3][3].decode(), "^" + (os.uname().sysname if NATIVE else "Windows") + r" \d+\.\d+\.\d+$")
        self.assertEqual(parts[4][1:3], ("Host.exe.1234.zip", "application/zip"))
        self.assertEqual(harness.zip_entries(parts[4][3]), [("Host.exe.1234.dmp", dump_bytes)])
        self.assertEqual(list(self.box.temp.glob("*.zip")), [])
        self.assertNotIn(b"s3cret-key", result.stderr)

    def test_no_file_is_written_for_an_upload(self):
        """The form is made from the dump itself: the temporary folder is not
        touched. Its names still decide the form's file name: a file and a folder
        in the way are stepped around, as when the ZIP was written there."""
        self.box.temp.mkdir(parents=True, exist_ok=True)
        (self.box.temp / "Host.exe.1234.zip").write_bytes(b"older")
        (self.box.temp / "Host.exe.1234_1.zip").mkdir()
        before = self.box.snapshot()
        temp_before = sorted(p.name for p in self.box.temp.iterdir())
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            dump = self.box.add_dump(0, "Host.exe.1234.dmp")
            result = self.run_once()
        self.assertEqual(result.lines, [self.uploading(dump)])
        self.assertEqual(server.requests[0].form()[4][1], "Host.exe.1234_2.zip")
        self.assertEqual(sorted(p.name for p in self.box.temp.iterdir()), temp_before)
        written = {path for path, data in self.box.snapshot().items() if before.get(path) != data}
        self.assertEqual(written, {dump, self.box.ledger, self.box.maker_folder / "last-run.json",
                                   *self.box.plugin_folder().glob("*.json")})

    def test_answers_decide_what_is_recorded(self):
        answers = {
            "500-success": (500, b'{"status":"success"}'),
            "success-whitespace": (200, b'{"status":"success"} \t\r\n'),
            "capital": (200, b'{"status":"Success"}'),
            "ok": (200, b'{"status":"ok"}'),
            "success-true": (200, b'{"success":true}'),
            "status-true": (200, b'{"status":true}'),
            "bare-string": (200, b'"success"'),
            "empty": (200, b""),
            "trailing": (200, b'{"status":"success"} x'),
            "not-found": (404, b"<html><body>Not Found</body></html>"),
            "redirect": (302, b""),
        }
        with harness.ReceivingServer(lambda r: answers[r.path.strip("/")]) as server:
            for case in answers:
                self.box.register(case + ".json", "test_app", "com.x." + case, server.url("/" + case))
            self.box.add_dump(0, "a.dmp", mtime=JAN_2024_NS)
            self.run_once()
            self.assertEqual(len(server.requests), len(answers))  # a redirect is not followed
            recorded = sorted(key.split("|")[0] for key in self.ledger_keys())
            self.assertEqual(recorded, ["com.x.500-success", "com.x.success-whitespace"])
            server.answer = lambda r: (200, b'{"status":"success"}')
            self.run_once()  # the refused ones are offered again
        self.assertEqual(len(self.ledger_keys()), len(answers))

    def test_no_answer_is_a_failure_and_the_pass_goes_on(self):
        with harness.ReceivingServer(lambda r: None if r.path == "/silent" else (200, b'{"status":"success"}')) \
                as server:
            urls = {
                "refused": "http://127.0.0.1:%d/upload" % harness.free_port(),
                "silent": server.url("/silent"),
                "ftp": "ftp://127.0.0.1/upload",
                "malformed": "::not a url::",
                "good": server.url("/good"),
            }
            for case, url in urls.items():
                self.box.register(case + ".json", "test_app", "com.x." + case, url)
            self.box.add_dump(0, "a.dmp")
            result = self.run_once()
        self.assertEqual(len(result.lines), len(urls))
        self.assertEqual([key.split("|")[0] for key in self.ledger_keys()], ["com.x.good"])
        self.assertLess(result.elapsed, 40)
        self.assertEqual(list(self.box.temp.glob("*.zip")), [])

    @unittest.skipUnless(NATIVE, "a file-size limit makes the ZIP write fail")
    @unittest.skipUnless(NATIVE, "a file-size limit on the program's own writes")
    def test_an_upload_needs_no_room_on_the_disk(self):
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            dump = self.box.add_dump(0, "a.dmp")

            def limit_file_size():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))

            result = self.run_once(preexec_fn=limit_file_size)
        self.assertEqual(result.lines, [self.uploading(dump)])
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(len(self.ledger_keys()), 1)

    def test_a_refused_certificate_and_a_silent_server_say_why(self):
        import ssl
        import subprocess
        import tempfile
        folder = tempfile.mkdtemp(prefix="crashreporter-tls-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                        folder + "/self.key", "-out", folder + "/self.pem"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(folder + "/self.pem", folder + "/self.key")
        with harness.ReceivingServer(tls_context=context) as tls, harness.ReceivingServer(lambda r: None) as silent:
            self.box.register("a.json", "test_app", "com.x.Tls", tls.url(scheme="https", host="localhost"))
            self.box.register("b.json", "test_app", "com.x.Silent", silent.url())
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        report = json.loads((self.box.maker_folder / "last-run.json").read_bytes())
        causes = {u["pluginID"]: (u["outcome"], u.get("cause")) for u in report["uploads"]}
        self.assertEqual(causes, {"com.x.Tls": ("no-answer", "tls"), "com.x.Silent": ("no-answer", "timeout")})

    @unittest.skipUnless(NATIVE, "a loopback TLS server with a CA made for the test")
    def test_https_checks_the_certificate(self):
        import ssl
        import subprocess
        import tempfile
        folder = tempfile.mkdtemp(prefix="crashreporter-tls-")
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=Test CA", "-keyout", folder + "/ca.key", "-out", folder + "/ca.pem"], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                        folder + "/server.key", "-out", folder + "/server.csr"], **quiet)
        with open(folder + "/ext.cnf", "w") as ext:
            ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.pem",
                        "-CAkey", folder + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                        folder + "/ext.cnf", "-out", folder + "/server.pem"], **quiet)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(folder + "/server.pem", folder + "/server.key")
        with harness.ReceivingServer(tls_context=context) as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url(scheme="https", host="localhost"))
            self.box.add_dump(0, "a.dmp")
            self.run_once()
            self.assertEqual(self.box.read_ledger(), b"[]")  # unknown CA: refused
            self.run_once(env={"SSL_CERT_FILE": folder + "/ca.pem"})
        self.assertEqual(len(server.requests), 1)
        self.assertEqual(len(self.ledger_keys()), 1)


if __name__ == "__main__":
    unittest.main()
