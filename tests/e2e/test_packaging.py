"""What the packaging and inspection code produces, judged by readers we did not
write: Python's zipfile and unzip for the ZIP, Python's email parser for the form
body, Wine's own version report, and LLDB for the module lists of real dumps."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PROGRAM = harness.current_program()


class Packaging(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="crashreporter-pack-"))
        self.addCleanup(shutil.rmtree, self.folder, True)

    def tool(self, *args):
        code, out, err = harness.run_tool(PROGRAM, *args)
        self.assertEqual(code, 0, err)
        return out

    def test_zip_archives_read_back_by_independent_readers(self):
        cases = {
            "empty.dmp": b"",
            "Host.exe.1234.dmp": (harness.MINIDUMPS / "minidump2.dmp").read_bytes(),
            "binary.dmp": bytes(range(256)) * 4096 + b"\r\n\x00",
            "a name with spaces.dmp": b"MDMP",
        }
        for entry, data in cases.items():
            with self.subTest(entry=entry):
                source = self.folder / "in.bin"
                source.write_bytes(data)
                target = self.folder / "out.zip"
                target.write_bytes(b"x" * (len(data) + 5000))  # a longer old file is replaced
                self.tool("zip", PROGRAM.tool_path(target), entry, PROGRAM.tool_path(source))
                archive = target.read_bytes()
                self.assertEqual(len(archive), 98 + 2 * len(entry) + len(data))
                self.assertEqual(harness.zip_entries(archive), [(entry, data)])
                unzip = subprocess.run(["unzip", "-t", str(target)], capture_output=True, check=False)
                self.assertEqual(unzip.returncode, 0, unzip.stdout + unzip.stderr)

    def test_form_bodies_parse_back_exactly(self):
        file_bytes = bytes(range(256)) * 8 + b"\r\n--\r\n"
        source = self.folder / "file.zip"
        source.write_bytes(file_bytes)
        fields = [("product", "Reverb"), ("platform", "win"), ("empty", ""), ("version", "1.4.2"),
                  ("osVersion", "Windows 10.0.22631")]
        args = [a for pair in fields for a in pair]
        target = self.folder / "body.bin"
        content_type = self.tool("multipart", PROGRAM.tool_path(target), "files", "Host.exe.1234.zip",
                                 "application/zip", PROGRAM.tool_path(source), *args).decode().strip()
        request = harness.ReceivedRequest("POST / HTTP/1.1", [("Content-Type", content_type)],
                                          target.read_bytes(), "/")
        parts = request.form()
        self.assertEqual([(p[0], p[3]) for p in parts[:-1]], [(n, v.encode()) for n, v in fields])
        self.assertTrue(all(p[1] is None and p[2] is None for p in parts[:-1]))
        self.assertEqual(parts[-1], ("files", "Host.exe.1234.zip", "application/zip", file_bytes))

    def test_version_text(self):
        text = self.tool("osversion").decode().strip()
        self.assertRegex(text, r"^\S+ \d+\.\d+\.\d+$")
        if PROGRAM.name == "windows":
            # Wine's own report of the version it pretends to be.
            with tempfile.TemporaryFile() as out:
                subprocess.run([harness.wine_loader(), "cmd", "/c", "ver"], env=PROGRAM.environment(),
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, check=True)
                out.seek(0)
                reported = re.search(r"(\d+)\.(\d+)\.(\d+)", out.read().decode("latin-1"))
            self.assertEqual(text, "Windows %s.%s.%s" % reported.groups())
        else:
            numbers = re.match(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?", os.uname().release).groups()
            self.assertEqual(text, os.uname().sysname + " " + ".".join(n or "0" for n in numbers))


@unittest.skipUnless(shutil.which("lldb"), "LLDB is not installed")
class ModuleListsAgreeWithLldb(unittest.TestCase):
    """LLDB's minidump reader is independent of ours: the same modules, bases and sizes."""

    WINDOWS_DUMPS = ["minidump2.dmp", "null_read_av.dmp", "write_av_non_canonical.dmp", "windows.dmp",
                     "tiny-exe-fastfail.dmp", "sentry-desktop-crash-reporter_minidump.dmp", "thread_name_list.dmp",
                     "tiny-exe-with-cet-xsave-x86.dmp", "invalid-parameter.dmp", "read_av_non_null.dmp"]

    def lldb_modules(self, dump):
        with tempfile.TemporaryFile() as out:
            subprocess.run(["lldb", "--batch", "-c", str(dump), "-o", "image dump sections"],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, timeout=120, check=False)
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        modules = []
        for match in re.finditer(r"Sections for '(.*)' \([^)]*\):\n(?:.*\n){2}.*\[0x([0-9a-f]+)-0x([0-9a-f]+)\)", text):
            name, start, end = match.group(1), int(match.group(2), 16), int(match.group(3), 16)
            modules.append((start, end - start, name))
        return modules

    def test_every_windows_dump(self):
        for dump in self.WINDOWS_DUMPS:
            with self.subTest(dump=dump):
                code, out, err = harness.run_tool(PROGRAM, "modules", PROGRAM.tool_path(harness.MINIDUMPS / dump))
                self.assertEqual(code, 0, err)
                ours = []
                for line in out.decode("utf-8").splitlines():
                    base, size, name = line.split(" ", 2)
                    ours.append((int(base, 16), int(size, 16), name))
                theirs = self.lldb_modules(harness.MINIDUMPS / dump)
                self.assertTrue(theirs, "LLDB listed no modules")
                self.assertEqual(sorted(theirs), sorted(ours))


if __name__ == "__main__":
    unittest.main()
