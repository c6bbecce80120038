"""The pages in a real browser: headless Chromium loads the inbox, a group page
and a crash page from the running receiver; the DOM must show the crash one link
from its group's line, and a module name holding <script> must arrive as text,
not as an element. Screenshots of the pages are saved in the build folder."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

import receiver_harness as rh

CHROMIUM = shutil.which("chromium")
BUILD = Path(os.environ.get("CRASHREPORTER_BUILD") or rh.REPO / "build" / "native")
HOSTILE_MODULE = "C:\\Plugins\\<script>document.title='owned'</script>Reverb.vst3"


def chromium(*args, timeout=120):
    profile = tempfile.mkdtemp(prefix="crashreporter-chromium-")
    try:
        completed = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", f"--user-data-dir={profile}", *args],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, check=False)
        return completed
    finally:
        shutil.rmtree(profile, ignore_errors=True)


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh all installs it)")
class PagesInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = rh.Receiver().__enter__()
        cls.proxy = rh.BearerProxy(cls.receiver)
        cls.hostile = rh.minidump_with_module(HOSTILE_MODULE)
        cls.windows = rh.dump_bytes("windows.dmp")
        for name, dump, version in (("Host.exe.1.dmp", cls.windows, "1.4.2"), ("Host.exe.2.dmp", cls.hostile, "2.0.0")):
            fields = [("product", "Reverb"), ("platform", "win"), ("version", version), ("osVersion", "Windows 11")]
            body, content_type = rh.form_body(rh.zip_archive([(name, dump)], zipfile.ZIP_DEFLATED), fields=fields)
            assert cls.receiver.upload(body, content_type)[0] == 200

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.receiver.__exit__(None, None, None)

    def load(self, path, screenshot):
        # Chromium opens the page through a proxy that adds the page token as a Bearer header.
        url = self.proxy.url(path)
        dom = chromium("--dump-dom", url)
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        shot = BUILD / screenshot
        shot.unlink(missing_ok=True)
        picture = chromium(f"--screenshot={shot}", "--window-size=1200,900", "--hide-scrollbars", url)
        self.assertEqual(picture.returncode, 0, picture.stderr[-2000:])
        self.assertTrue(shot.read_bytes().startswith(b"\x89PNG"))
        return dom.stdout.decode("utf-8")

    def test_the_inbox_lists_the_groups_and_their_crashes_are_one_link_away(self):
        dom = self.load("/", "receiver-inbox.png")
        self.assertNotIn("<script", dom)
        self.assertIn("<title>Crash inbox</title>", dom)
        digest = rh.sha256(self.hostile)
        status, _, body = self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        group = json.loads(body)["groupId"]
        row = dom[dom.index(f'<tr class="group" id="group-{group}"'):]
        row = row[:row.index("</tr>")]
        self.assertIn(f'href="/group/{group}"', row)
        self.assertIn("<td>Reverb</td>", row)
        self.assertIn('<span class="mark new">new</span>', row)  # first seen today
        self.assertIn("2.0.0 (1)", row)
        page = self.load(f"/group/{group}", "receiver-group-page.png")
        self.assertNotIn("<script", page)
        self.assertIn(f'href="/crash/{digest}" class="crash"', page)

    def test_the_sign_in_page_holds_its_form_and_nothing_else(self):
        # Opened as a browser without a session is: the inbox sends it to sign in.
        url = self.receiver.url("/?page=2")
        dom = chromium("--dump-dom", url)
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        page = dom.stdout.decode("utf-8")
        self.assertIn("<title>Sign in</title>", page)
        self.assertNotIn("<script", page)
        self.assertIn('<form id="sign-in" class="filters" method="post" action="/sign-in">', page)
        self.assertIn('<input type="hidden" name="next" value="/">', page)
        self.assertIn('name="password" type="password"', page)
        shot = BUILD / "receiver-sign-in.png"
        shot.unlink(missing_ok=True)
        picture = chromium(f"--screenshot={shot}", "--window-size=1200,500", "--hide-scrollbars", url)
        self.assertEqual(picture.returncode, 0, picture.stderr[-2000:])
        self.assertTrue(shot.read_bytes().startswith(b"\x89PNG"))

    def test_a_crash_page_shows_its_fields_modules_and_download_link(self):
        digest = rh.sha256(self.hostile)
        dom = self.load(f"/crash/{digest}", "receiver-crash.png")
        self.assertNotIn("<script", dom)
        self.assertIn('<td id="exception-code">0xC0000005 EXCEPTION_ACCESS_VIOLATION</td>', dom)
        self.assertIn('<td id="exception-address"><span class="mono">0x00007FF812341234</span></td>', dom)
        self.assertIn('<td id="module-version">2.1.7</td>', dom)
        self.assertIn(f'<td id="sha256"><span class="mono">{digest}</span></td>', dom)
        self.assertIn(f'<td id="dump-size">{len(self.hostile)} bytes</td>', dom)
        self.assertIn('<tr class="faulting">', dom)
        self.assertIn("C:\\Plugins\\&lt;script&gt;document.title='owned'&lt;/script&gt;Reverb.vst3", dom)
        self.assertIn(f'id="download" href="/crash/{digest}/dump"', dom)
        self.assertIn('<a id="group" href="/group/', dom)
        self.assertIn("<title>Crash", dom)

    def test_a_processed_crash_page_shows_the_registers_stack_memory_and_modules(self):
        digest = rh.sha256(self.windows)
        rh.wait_for(lambda: json.loads(self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)[2])
                    ["state"] == "done", timeout=60, describe=lambda: "the crash processed")
        answer = json.loads(self.receiver.request("GET", f"/api/crash/{digest}", headers=rh.BEARER)[2])
        dom = self.load(f"/crash/{digest}", "receiver-crash-registers.png")
        self.assertNotIn("<script", dom)
        self.assertIn(f'<td id="register-rip"><span class="mono">0x{int(answer["registers"]["rip"], 16):016X}', dom)
        rows = dom[dom.index('<table id="stack-memory">'):dom.index("</table>", dom.index('<table id="stack-memory">'))]
        self.assertEqual(rows.count("<tr"), 1 + (len(answer["stackMemory"]["bytes"]) // 2 + 7) // 8)
        # One module table, the report's, folded under the frames with the symbols column.
        self.assertEqual(dom.count('<table id="modules">'), 1)
        self.assertLess(dom.index('id="frames"'), dom.index('<details id="modules-list"'))
        self.assertEqual(dom.count("<span class=\"mark symbols-"), len(answer["modules"]))
        self.assertIn('<tr class="faulting">', dom[dom.index('<table id="modules">'):])


if __name__ == "__main__":
    unittest.main()
