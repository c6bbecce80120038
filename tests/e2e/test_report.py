"""What a run leaves for the people who ship and run the program: the run report
beside the ledger, the off switch, registration verdicts and the check tool, on
the real program (native, or the .exe under Wine) against a loopback server."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PROGRAM = harness.current_program()
NATIVE = PROGRAM.name == "native"
JAN_2024_NS = 1704067200 * 10**9


def check_tool_path():
    name = "crashreporter-check" if NATIVE else "CrashReporterCheck.exe"
    return PROGRAM.executable.parent / name


def flat_verdicts(report):
    """(pluginID, dump, reason, entry) for every verdict of a report, whose verdicts are grouped by dump."""
    return [(v["pluginID"], group["dump"], v["reason"], v) for group in report["dumpVerdicts"] for v in group["verdicts"]]


def run_check(*args, timeout=120):
    """The check tool with the program's environment: (exit status, stdout, stderr)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        completed = subprocess.run(PROGRAM.command(check_tool_path(), list(args)), env=PROGRAM.environment(),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout, check=False)
        out.seek(0)
        err.seek(0)
        return completed.returncode, out.read(), err.read()


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.box = PROGRAM.new_sandbox()

    def run_once(self, **kwargs):
        result = harness.run_program(PROGRAM, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    @property
    def report_path(self):
        return self.box.maker_folder / "last-run.json"

    def report(self):
        return json.loads(self.report_path.read_bytes())

    def shown(self, host_path):
        return PROGRAM.program_path(host_path)


class RunReport(ReportTest):
    def test_every_case_has_its_reason_and_no_key_is_written(self):
        def answer(request):
            return (200, b"OK") if request.path == "/ok" else (200, b'{"status":"success"}')

        keys = {}
        with harness.ReceivingServer(answer) as server:
            cases = {
                "good": ("test_app", server.url("/good")),
                "ok": ("test_app", server.url("/ok")),
                "refused": ("test_app", "http://127.0.0.1:%d/upload" % harness.free_port()),
                "nomodule": ("NoSuchModule", server.url("/good")),
            }
            for case, (name, url) in cases.items():
                keys[case] = "secret-key-%s-4e1d" % case
                self.box.register(case + ".json", name, "com.x." + case, url, api_key=keys[case])
            self.box.register("bom.json", "test_app", "com.x.bom", server.url("/good"),
                              text=b"\xef\xbb\xbf" + json.dumps({"pluginID": "com.x.bom", "crashUrl": "u",
                                                                 "apiKey": "secret-key-bom"}).encode())
            dump = self.box.add_dump(0, "Host.exe.4711.dmp")
            result = self.run_once()
        self.assertEqual(len(result.lines), 3)  # good, ok, refused: standard error is as it always was

        data = self.report_path.read_bytes()
        for key in list(keys.values()) + ["secret-key-bom"]:
            self.assertNotIn(key.encode(), data)
        report = json.loads(data)
        self.assertEqual(report["version"], "1.0")
        self.assertRegex(report["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(report["osVersion"], "^" + (os.uname().sysname if NATIVE else "Windows") + " ")
        self.assertEqual([f["exists"] for f in report["crashDumpFolders"]], [True, False, False])
        verdicts = {Path(f["path"].replace("\\", "/")).name: f["verdict"] for f in report["registrations"]}
        self.assertEqual(verdicts, {"good.json": "accepted", "ok.json": "accepted", "refused.json": "accepted",
                                    "nomodule.json": "accepted", "bom.json": "byte-order-mark"})
        reasons = {pluginID: reason for pluginID, _, reason, _ in flat_verdicts(report)}
        self.assertEqual(reasons, {"com.x.good": "match", "com.x.ok": "match", "com.x.refused": "match",
                                   "com.x.nomodule": "no-module-named"})
        uploads = {u["pluginID"]: u for u in report["uploads"]}
        self.assertEqual(uploads["com.x.good"]["outcome"], "accepted")
        self.assertEqual(uploads["com.x.ok"]["outcome"], "not-accepted")
        self.assertEqual((uploads["com.x.ok"]["httpStatus"], uploads["com.x.ok"]["answerStart"]), (200, "OK"))
        self.assertEqual((uploads["com.x.refused"]["outcome"], uploads["com.x.refused"]["cause"]),
                         ("no-answer", "connect"))
        for upload in uploads.values():
            self.assertEqual(upload["dump"], self.shown(dump))
            self.assertEqual((upload["product"], upload["version"]), (upload["pluginID"][6:], "0.0.0"))
        self.assertGreater(uploads["com.x.good"]["bytesSent"], dump.stat().st_size)

        # The next run: the accepted one is already uploaded, the others are tried again.
        with harness.ReceivingServer(answer) as server:
            self.run_once()
        reasons = {pluginID: reason for pluginID, _, reason, _ in flat_verdicts(self.report())}
        self.assertEqual(reasons["com.x.good"], "already-uploaded")

    def test_an_echoing_server_puts_neither_the_key_nor_the_query_into_the_report(self):
        def echo(request):
            return (400, request.request_line.encode() + b"\r\n" +
                    b"".join(f"{k}: {v}\r\n".encode() for k, v in request.headers))

        with harness.ReceivingServer(echo) as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url("/u?token=t0k3n-77&a=1"), api_key="k-51ab")
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertIn(b"k-51ab", server.requests[0].header("X-API-Key").encode())
        data = self.report_path.read_bytes()
        self.assertNotIn(b"k-51ab", data)
        self.assertNotIn(b"t0k3n-77", data)
        (upload,) = self.report()["uploads"]
        self.assertEqual(upload["outcome"], "not-accepted")
        self.assertTrue(upload["answerStart"].startswith("POST /u?[removed] HTTP/1.1"), upload["answerStart"])

    @unittest.skipUnless(NATIVE, "POSIX file names are bytes: not UTF-8, line feeds")
    def test_names_of_any_bytes_leave_the_report_utf8_and_the_log_one_line_each(self):
        names = [b"caf\xe9.dmp", b"a\nUploading crash log: forged.dmp"]
        with harness.ReceivingServer() as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            for name in names:
                self.box.add_dump(0, os.fsdecode(name))
            result = self.run_once()
        self.assertEqual(len(server.requests), 2)
        lines = result.stderr.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines[:-1]), 2)
        self.assertTrue(any(line.endswith(b"/a%0AUploading crash log: forged.dmp") for line in lines))
        data = self.report_path.read_bytes()
        report = json.loads(data.decode("utf-8"))  # strictly UTF-8
        dumps = sorted(os.path.basename(group["dump"]) for group in report["dumpVerdicts"])
        self.assertEqual(dumps, ["a\nUploading crash log: forged.dmp", "caf\ufffd.dmp"])
        # The ledger keeps the name's own bytes.
        self.assertIn(b"|caf\xe9.dmp|", self.box.read_ledger())

    def test_registration_fields_that_reach_the_wire_hold_no_control_characters(self):
        with harness.ReceivingServer() as server:
            good = {"name": "test_app", "pluginID": "com.x.good", "crashUrl": server.url(), "apiKey": "k"}
            self.box.register("good.json", None, None, None, text=json.dumps(good))
            # The name is only searched for: it may hold anything.
            self.box.register("tab.json", None, None, None, text=json.dumps(dict(good, pluginID="com.x.tab",
                                                                                  name="\ttest\r\n")))
            bad = [("com.x.b1", "apiKey", "k\r\nX-Injected: yes"), ("com.x.b2", "apiKey", "k\u0000tail"),
                   ("com.x.b3", "crashUrl", server.url() + "\n"), ("com.x.\u007f", "pluginID", "com.x.\u007f")]
            for number, (plugin_id, field, value) in enumerate(bad):
                registration = dict(good, pluginID=plugin_id)
                registration[field] = value
                self.box.register("bad%d.json" % number, None, None, None, text=json.dumps(registration))
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertEqual([r.header("X-Injected") for r in server.requests], [None])
        self.assertEqual([r.header("X-API-Key") for r in server.requests], ["k"])
        verdicts = sorted(f["verdict"] for f in self.report()["registrations"])
        self.assertEqual(verdicts, ["accepted"] * 2 + ["control-character"] * 4)

    def test_a_pass_killed_half_way_sends_only_the_upload_in_flight_again(self):
        seen = []
        killed = threading.Event()

        def answer(request):
            seen.append(request)
            if len(seen) == 3 and not killed.is_set():
                killed.set()
                process.send_signal(signal.SIGKILL)  # gone before it reads the answer
                return None
            return 200, b'{"status":"success"}'

        with harness.ReceivingServer(answer) as server:
            self.box.register("a.json", "test_app", "com.x.A", server.url())
            for i in range(5):
                self.box.add_dump(0, "crash%d.dmp" % i, mtime=JAN_2024_NS + i * 10**9)
            process = harness.start_program(PROGRAM)
            process.wait(120)
            process.stderr_file.close()
            self.assertTrue(killed.is_set())
            self.assertEqual(len(json.loads(self.box.read_ledger())), 2)  # saved after each accepted upload
            self.run_once()
        sent = [harness.zip_entries(r.form()[4][3])[0][0] for r in server.requests]
        self.assertEqual(len(sent), 6)  # 5 dumps, and only the one in flight twice
        self.assertEqual(len(set(sent)), 5)
        self.assertEqual(len(json.loads(self.box.read_ledger())), 5)


class OffSwitch(ReportTest):
    def test_off_in_either_folder_opens_no_connection_and_leaves_the_ledger(self):
        ledger = b'[ "com.x.A|9.9.9|old.dmp|1" ]\n'
        for machine_wide in (False, True):
            with self.subTest(machine_wide=machine_wide):
                self.box = PROGRAM.new_sandbox()
                folder = (self.box.programdata / "Vostel Software" / "Crash Reporter") if machine_wide \
                    else self.box.maker_folder
                folder.mkdir(parents=True, exist_ok=True)
                # What PowerShell 5.1 writes: a byte-order mark first; and letter case does not matter.
                (folder / "settings.json").write_bytes(b'\xef\xbb\xbf{"uploads": "OFF"}\r\n')
                if machine_wide:  # the user cannot switch a machine-wide "off" back on
                    self.box.maker_folder.mkdir(parents=True, exist_ok=True)
                    (self.box.maker_folder / "settings.json").write_bytes(b'{"uploads": "on"}')
                self.box.ledger.write_bytes(ledger)
                with harness.ReceivingServer() as server:
                    self.box.register("a.json", "test_app", "com.x.A", server.url())
                    self.box.add_dump(0, "a.dmp")
                    result = self.run_once()
                self.assertEqual((server.requests, result.stderr), ([], b""))
                self.assertEqual(self.box.read_ledger(), ledger)
                report = self.report()
                self.assertEqual(report["settings"]["uploads"], "off")
                self.assertEqual([v[2] for v in flat_verdicts(report)], ["uploads-off"])
                self.assertEqual(report["uploads"], [])

    def test_a_settings_file_that_says_nothing_clear_is_ignored_and_said_so(self):
        cases = {b"{uploads: off}": "ignored-not-json", b'{"uploads": "no"}': "ignored-unknown-value",
                 b'{"uploads": false}': "ignored-unknown-value"}
        for text, state in cases.items():
            with self.subTest(text=text):
                self.box = PROGRAM.new_sandbox()
                self.box.maker_folder.mkdir(parents=True, exist_ok=True)
                (self.box.maker_folder / "settings.json").write_bytes(text)
                with harness.ReceivingServer() as server:
                    self.box.register("a.json", "test_app", "com.x.A", server.url())
                    self.box.add_dump(0, "a.dmp")
                    self.run_once()
                self.assertEqual(len(server.requests), 1)
                settings = self.report()["settings"]
                self.assertEqual(settings["uploads"], "on")
                self.assertEqual([f["state"] for f in settings["files"]], ["missing", state])


@unittest.skipUnless(NATIVE, "file owners and modes of POSIX; the Windows rule is a unit test over SIDs")
class MachineWideTrust(ReportTest):
    def test_only_files_an_administrator_or_this_user_could_write_route_dumps(self):
        with harness.ReceivingServer() as server:
            self.box.register("planted.json", "test_app", "com.x.A", server.url(), api_key="planted", machine_wide=True)
            self.box.register("shared.json", "test_app", "com.x.B", server.url(), api_key="shared", machine_wide=True)
            self.box.register("own.json", "test_app", "com.x.C", server.url(), api_key="own", machine_wide=True)
            self.box.register("user.json", "test_app", "com.x.A", server.url(), api_key="user")
            folder = self.box.plugin_folder(machine_wide=True)
            if os.getuid() == 0:
                os.chown(folder / "planted.json", 65534, 65534)  # another user's file
            else:
                self.skipTest("needs root to give a file to another user")
            os.chmod(folder / "shared.json", 0o666)  # anyone may rewrite it
            self.box.add_dump(0, "a.dmp")
            self.run_once()
        self.assertEqual(sorted(r.header("X-API-Key") for r in server.requests), ["own", "user"])
        verdicts = {Path(f["path"]).name: f["verdict"] for f in self.report()["registrations"]}
        self.assertEqual(verdicts, {"planted.json": "untrusted-owner", "shared.json": "untrusted-owner",
                                    "own.json": "accepted", "user.json": "accepted"})


class CheckTool(ReportTest):
    def sandbox_with_cases(self, server):
        self.box.register("good.json", "test_app", "com.x.good", server.url())
        self.box.register("none.json", "NoSuchModule", "com.x.none", server.url())
        self.box.register("bom.json", None, None, None, text=b"\xef\xbb\xbf{}")
        self.box.add_dump(0, "Host.exe.4711.dmp")
        self.box.add_dump(1, "text.dmp", source=b"not a minidump")

    @staticmethod
    def verdicts(report):
        return sorted(v[:3] for v in flat_verdicts(report))

    def test_the_check_names_the_same_verdicts_as_the_run_and_writes_nothing(self):
        with harness.ReceivingServer() as server:
            self.sandbox_with_cases(server)
            before = self.box.snapshot()
            code, out, err = run_check("--json")
            self.assertEqual((code, err), (0, b""))
            self.assertEqual(self.box.snapshot(), before)
            self.assertEqual(server.requests, [])
            checked = json.loads(out)
            self.assertEqual([(m["pluginID"], m["version"]) for m in checked["wouldUpload"]],
                             [("com.x.good", "0.0.0")])
            code, table, err = run_check()
            self.assertEqual((code, err), (0, b""))
            self.run_once()
            self.assertEqual(len(server.requests), 1)
            self.assertEqual(self.verdicts(checked), self.verdicts(self.report()))
            text = table.decode("utf-8")
            for pluginID, dump, reason in self.verdicts(checked):
                self.assertTrue(any(pluginID in line and reason in line and dump in line for line in text.splitlines()),
                                (pluginID, dump, reason, text))
            self.assertIn("byte-order-mark", text)
            # After the run the match is already uploaded, for the check and for the next run alike.
            code, out, err = run_check("--json")
            self.assertEqual(json.loads(out)["wouldUpload"], [])
            self.run_once()
            self.assertEqual(len(server.requests), 1)
            self.assertEqual(self.verdicts(json.loads(out)), self.verdicts(self.report()))
            self.assertIn("already-uploaded", [v[2] for v in self.verdicts(self.report())])

    def test_a_look_inside_one_dump(self):
        dump = harness.MINIDUMPS / "minidump2.dmp"
        code, out, err = run_check("--dump", PROGRAM.tool_path(dump), "--name", "test_app")
        self.assertEqual((code, err), (0, b""))
        text = out.decode("utf-8")
        self.assertIn("Verdict for name \"test_app\": match", text)
        matching = [line for line in text.splitlines() if "test_app" in line and line.strip().startswith("0x")]
        self.assertEqual(len(matching), 1)
        self.assertIn("yes", matching[0])
        code, out, err = run_check("--dump", PROGRAM.tool_path(dump), "--name", "Windows")
        self.assertIn("Warning: the name matches a module of the Windows folder", out.decode("utf-8"))

    def test_a_dump_whose_records_share_one_long_name_prints_it_once(self):
        """Every module record points at one long name: the output stays smaller
        than the file, the name shown once and cut."""
        size = 1 << 20
        name = ("C:\\Plugins\\" + "x" * 200000 + "\\test_app.dll").encode("utf-16-le")
        directory, module_list = 32, 44
        count = (size - module_list - 4 - len(name) - 4) // 108
        name_rva = module_list + 4 + 108 * count
        data = bytearray(name_rva + 4 + len(name))
        struct.pack_into("<4sIII", data, 0, b"MDMP", 0xA793, 1, directory)
        struct.pack_into("<III", data, directory, 4, 4 + 108 * count, module_list)
        struct.pack_into("<I", data, module_list, count)
        for i in range(count):
            record = module_list + 4 + 108 * i
            struct.pack_into("<QI", data, record, 0x10000000 + i * 0x100000, 0x80000)
            struct.pack_into("<I", data, record + 20, name_rva)
        struct.pack_into("<I", data, name_rva, len(name))
        data[name_rva + 4:] = name
        dump = Path(tempfile.mkdtemp()) / "shared-name.dmp"
        dump.write_bytes(bytes(data))
        try:
            for args in ([], ["--name", "test_app"]):
                with self.subTest(args=args):
                    code, out, err = run_check("--dump", PROGRAM.tool_path(dump), *args)
                    self.assertEqual((code, err), (0, b""))
                    self.assertLess(len(out), len(data))
                    self.assertEqual(out.count(b"xxxxxxxxxx\\test_app.dll"), 0)  # cut before its end
                    self.assertEqual(out.count(b"C:\\Plugins\\xxxx"), 1 + (1 if args else 0) * 2)
                    rows = [line for line in out.decode().splitlines() if line.strip().startswith("0x")]
                    self.assertEqual(len(rows), count)
        finally:
            shutil.rmtree(dump.parent, ignore_errors=True)

    def test_a_dump_that_cannot_be_read_exits_1(self):
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder, True)
        cases = {"missing": folder / "missing.dmp", "a folder": folder}
        if NATIVE:
            os.mkfifo(folder / "fifo.dmp")
            cases.update({"/dev/zero": Path("/dev/zero"), "a FIFO": folder / "fifo.dmp"})
        for case, path in cases.items():
            with self.subTest(case=case):
                code, out, err = run_check("--dump", PROGRAM.tool_path(path), timeout=60)
                self.assertEqual(code, 1)
                self.assertIn(b"cannot read", err)

    def test_arguments_it_does_not_take(self):
        for args in (["--bogus"], ["--name", "x"], ["--dump"], ["--json", "--dump", "x.dmp"]):
            with self.subTest(args=args):
                code, out, err = run_check(*args)
                self.assertEqual(code, 2)
                self.assertIn(b"usage:", err)


if __name__ == "__main__":
    unittest.main()
