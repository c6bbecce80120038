"""Triage and notices on the real receiver: an index filled through its own
interface (receiver_add_crashes), the group page's forms posted over loopback
as the page's own form would be, and the notices caught by a loopback webhook.

- Merge and unmerge: the merged group's crashes and later ones are counted in
  the other group, the merged one leaves the list and says where it went, and
  every action is in the history of the page and of /api/groups/<id>.
- Ignore: out of the default list, listed with state=ignored.
- "Fixed in" takes "v1.1.0" (as 1.1.0, so a later 1.2 crash regresses it) and
  answers 400 with a clear line for a version that is not dotted numbers.
- Notices: X-CrashReporter-Signature checked with Python's hmac module, and a
  readable `text`; an ignored group's regression sends nothing.
- A screenshot of a group page with its history, in headless Chromium.

The judges are Python's hmac, json and html.parser, and Chromium."""

import hashlib
import hmac
import http.server
import json
import threading
import time
import unittest
import urllib.parse
import uuid

import receiver_harness as rh
import test_receiver_groups as groups
from test_receiver_postgres import SERVER_URI, psql, with_database

TOKEN = rh.PAGE_TOKEN
HOUR_MS = 3600 * 1000
SECRET = "a webhook secret of some length"
PUBLIC_URL = "https://crashes.example.test"
ACCESS_VIOLATION = 0xC0000005


def crash(name, signature, version, received_ms, product="Reverb", exception=None):
    line = groups.crash(name, product, signature, version, "Windows 11", received_ms)
    if exception is not None:
        line["exceptionCode"] = exception
    return line


def add_crashes(receiver, crashes, *options):
    import subprocess
    lines = "".join(json.dumps(c) + "\n" for c in crashes)
    # The receiver's index: its PostgreSQL database when it has one, else the SQLite file in its storage.
    index = getattr(receiver, "index_uri", None) or str(receiver.storage)
    result = subprocess.run([groups.ADD_CRASHES, index, *options], input=lines, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr


class TriageClient:
    """The group page's forms, sent as the browser sends them from the page."""

    def __init__(self, test, receiver):
        self.test = test
        self.receiver = receiver
        self.origin = f"http://127.0.0.1:{receiver.port}"
        # A triager, signed in through the sign-in form.
        receiver.add_user("tessa", "triager", "tessa's long password")
        self.session = receiver.session("tessa", "tessa's long password")

    def ids(self, query=""):
        status, _, body = self.receiver.request("GET", "/api/groups" + query, headers=self.session)
        self.test.assertEqual(status, 200, body)
        return {g["signature"]: g["id"] for g in json.loads(body)["groups"]}

    def group(self, group_id):
        status, _, body = self.receiver.request("GET", f"/api/groups/{group_id}", headers=self.session)
        self.test.assertEqual(status, 200, body)
        return json.loads(body)

    def page(self, group_id):
        status, _, body = self.receiver.request("GET", f"/group/{group_id}", headers=self.session)
        self.test.assertEqual(status, 200, body)
        return body

    def post(self, group_id, action, **fields):
        # The group page's own forms' value (read without the session, so that the
        # sign-out form's value is not on the page).
        status, _, page = self.receiver.request("GET", f"/group/{group_id}", headers=rh.BEARER)
        self.test.assertEqual(status, 200, page)
        value = groups.parse(page).inputs["antiForgery"]
        body = urllib.parse.urlencode({**fields, "antiForgery": value}).encode()
        return self.receiver.request("POST", f"/group/{group_id}/{action}", body,
                                     {"Content-Type": "application/x-www-form-urlencoded", "Origin": self.origin,
                                      **self.session})

    def done(self, group_id, action, **fields):
        status, headers, body = self.post(group_id, action, **fields)
        self.test.assertEqual(status, 303, (action, body[:2000]))
        self.test.assertEqual(headers["Location"], f"/group/{group_id}")


class Triage(unittest.TestCase):
    database = None  # a PostgreSQL URI in TriageOnPostgres; SQLite otherwise

    def setUp(self):
        extra = {"processors": 0}
        if self.database:
            extra["database"] = self.database
        self.receiver = rh.Receiver(extra=extra).__enter__()
        self.receiver.index_uri = self.database
        self.addCleanup(self.receiver.__exit__, None, None, None)
        now = int(time.time() * 1000)
        add_crashes(self.receiver, [
            crash("a-1", "reverb.dll!apply_diffusion", "1.0", now - 30 * 24 * HOUR_MS),
            crash("a-2", "reverb.dll!apply_diffusion", "1.1", now - 29 * 24 * HOUR_MS),
            crash("b-1", "reverb.dll!store_tail", "1.1", now - 28 * 24 * HOUR_MS),
            crash("d-1", "delay.dll!tick", "1.0", now - 27 * 24 * HOUR_MS, product="Delay"),
        ])
        self.client = TriageClient(self, self.receiver)
        ids = self.client.ids()
        self.a, self.b, self.d = (ids["reverb.dll!apply_diffusion"], ids["reverb.dll!store_tail"],
                                  ids["delay.dll!tick"])

    def test_merge_files_the_crashes_under_the_other_group_and_unmerge_restores_them(self):
        self.client.done(self.a, "merge", into=str(self.b))
        self.assertEqual(set(self.client.ids()), {"reverb.dll!store_tail", "delay.dll!tick"})
        target = self.client.group(self.b)["group"]
        self.assertEqual((target["crashes"], [v["version"] for v in target["versions"]]), (3, ["1.1", "1.0"]))
        merged = self.client.group(self.a)
        self.assertEqual(merged["group"]["mergedInto"], self.b)
        self.assertEqual([(h["user"], h["action"], h["into"]) for h in merged["history"]], [("tessa", "merge", self.b)])
        self.assertLessEqual(abs(merged["history"][0]["time"] - time.time() * 1000), 60_000)
        self.assertIn(b'id="merged-into"', self.client.page(self.a))
        self.assertIn(b'id="unmerge-form"', self.client.page(self.a))
        # Later crashes with the merged signature land in the other group.
        add_crashes(self.receiver, [crash("a-3", "reverb.dll!apply_diffusion", "1.2", int(time.time() * 1000))])
        self.assertEqual(self.client.group(self.b)["group"]["crashes"], 4)
        self.assertEqual(self.client.group(self.a)["group"]["crashes"], 0)

        # Refused: another product, the other way round (a cycle), not a number.
        for into, expect in ((self.d, b"another product"), (self.a, b"cycle"), ("twelve", b"the number of the group")):
            source = self.b
            status, _, body = self.client.post(source, "merge", into=str(into))
            self.assertEqual(status, 400, body[:2000])
            self.assertIn(b'id="notice"', body)
            self.assertIn(expect, body)
        self.assertEqual(self.client.group(self.b)["history"], [])

        self.client.done(self.a, "unmerge")
        self.assertEqual(set(self.client.ids()), {"reverb.dll!apply_diffusion", "reverb.dll!store_tail", "delay.dll!tick"})
        self.assertEqual(self.client.group(self.a)["group"]["crashes"], 3)
        self.assertEqual(self.client.group(self.b)["group"]["crashes"], 1)
        self.assertNotIn("mergedInto", self.client.group(self.a)["group"])
        self.assertEqual([(h["action"], h["into"]) for h in self.client.group(self.a)["history"]],
                         [("merge", self.b), ("unmerge", self.b)])

    def test_an_ignored_group_leaves_the_inbox_for_state_ignored(self):
        self.client.done(self.b, "ignore")
        self.assertNotIn("reverb.dll!store_tail", self.client.ids())
        ignored = self.client.ids("?state=ignored")
        self.assertEqual(set(ignored), {"reverb.dll!store_tail"})
        self.assertEqual(self.client.group(self.b)["group"]["state"], "ignored")
        status, _, inbox = self.receiver.request("GET", "/?state=ignored", headers=self.client.session)
        self.assertEqual((status, inbox.count(b'<tr class="group"')), (200, 1))
        self.assertIn(b'id="unignore-form"', self.client.page(self.b))
        self.client.done(self.b, "unignore")
        self.assertIn("reverb.dll!store_tail", self.client.ids())
        self.assertEqual([h["action"] for h in self.client.group(self.b)["history"]], ["ignore", "unignore"])

    def test_fixed_in_takes_a_leading_v_and_refuses_what_is_not_a_version(self):
        page = self.client.page(self.a).decode()
        self.assertIn('list="seen-versions"', page)
        self.assertIn('<option value="1.1">', page)
        self.assertIn('<option value="1.0">', page)
        for typed in ("1.1.0-beta", "latest", "1..2"):
            status, _, body = self.client.post(self.a, "fixed", version=typed)
            self.assertEqual(status, 400, typed)
            self.assertIn(b"is not a version", body)
            self.assertEqual(self.client.group(self.a)["group"]["fixedIn"], "")
        self.client.done(self.a, "fixed", version="v1.1.0")
        group = self.client.group(self.a)
        self.assertEqual((group["group"]["state"], group["group"]["fixedIn"]), ("fixed", "1.1.0"))
        self.assertEqual(group["history"][0]["version"], "1.1.0")
        add_crashes(self.receiver, [crash("a-4", "reverb.dll!apply_diffusion", "1.2", int(time.time() * 1000))])
        group = self.client.group(self.a)["group"]
        self.assertEqual((group["state"], group["regressedIn"]), ("regressed", "1.2"))


@unittest.skipUnless(SERVER_URI, "CRASHREPORTER_TEST_DATABASE is not set (ctest starts a PostgreSQL server and sets it)")
class TriageOnPostgres(Triage):
    """The same triage with the index on PostgreSQL, a database of each test's own."""

    def setUp(self):
        name = "triage_" + uuid.uuid4().hex[:16]
        psql(SERVER_URI, f"CREATE DATABASE {name}")
        self.addCleanup(psql, SERVER_URI, f"DROP DATABASE {name} WITH (FORCE)")
        self.database = with_database(SERVER_URI, name)
        super().setUp()


class SignedWebhook:
    """A loopback webhook that keeps each notice's raw body and headers."""

    def __init__(self):
        self.notices = []
        received = self.notices

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                received.append((dict(self.headers), body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/hooks/crashes"

    def wait_for(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while len(self.notices) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        return list(self.notices)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Notices(unittest.TestCase):
    def setUp(self):
        self.webhook = SignedWebhook()
        self.addCleanup(self.webhook.close)
        self.receiver = rh.Receiver(extra={"processors": 0, "webhookUrl": self.webhook.url(),
                                           "webhookSecret": SECRET, "publicUrl": PUBLIC_URL}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        self.client = TriageClient(self, self.receiver)

    def test_notices_are_signed_carry_text_and_an_ignored_group_sends_none(self):
        now = int(time.time() * 1000)
        add_crashes(self.receiver, [crash("n-1", "reverb.dll!apply_diffusion<float>", "1.0", now,
                                          exception=ACCESS_VIOLATION),
                                    crash("q-1", "reverb.dll!quiet", "1.0", now + 1)], "--with-events")
        notices = self.webhook.wait_for(2)
        self.assertEqual(len(notices), 2)
        for headers, body in notices:
            expected = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
            self.assertTrue(hmac.compare_digest(headers["X-CrashReporter-Signature"], expected))
        notice = json.loads(notices[0][1])
        ids = self.client.ids()
        link = f"{PUBLIC_URL}/group/{ids['reverb.dll!apply_diffusion<float>']}"
        self.assertEqual((notice["kind"], notice["version"], notice["link"]), ("new", "1.0", link))
        self.assertEqual(notice["reason"], "0xC0000005 EXCEPTION_ACCESS_VIOLATION")
        self.assertEqual(notice["text"].split("\n"), [
            "Reverb: new crash in 1.0: reverb.dll!apply_diffusion&lt;float&gt;",
            f"0xC0000005 EXCEPTION_ACCESS_VIOLATION - {link}"])

        # Both fixed in 1.0, one ignored; crashes from 1.1 regress both, and only one tells.
        loud, quiet = ids["reverb.dll!apply_diffusion<float>"], ids["reverb.dll!quiet"]
        for group_id in (loud, quiet):
            self.client.done(group_id, "fixed", version="1.0")
        self.client.done(quiet, "ignore")
        later = int(time.time() * 1000)
        add_crashes(self.receiver, [crash("q-2", "reverb.dll!quiet", "1.1", later),
                                    crash("n-2", "reverb.dll!apply_diffusion<float>", "1.1", later + 1)],
                    "--with-events")
        notices = self.webhook.wait_for(3)
        time.sleep(3)  # the sender's next rounds: nothing more may come
        self.assertEqual(len(self.webhook.notices), 3)
        regressed = json.loads(notices[2][1])
        self.assertEqual((regressed["kind"], regressed["version"], regressed["signature"]),
                         ("regressed", "1.1", "reverb.dll!apply_diffusion<float>"))
        self.assertIn("regressed in 1.1 (fixed in 1.0)", regressed["text"])
        self.assertEqual(self.client.group(quiet)["group"]["regressedIn"], "1.1")

    def test_a_short_secret_is_refused_at_start(self):
        import subprocess
        config = json.loads(self.receiver.config_path.read_text())
        config["webhookSecret"] = "too short"
        path = self.receiver.folder / "short.json"
        path.write_text(json.dumps(config))
        result = subprocess.run([rh.RECEIVER, "--config", str(path)], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("webhookSecret", result.stderr)


@unittest.skipUnless(groups.CHROMIUM, "needs chromium")
class TriageInChromium(unittest.TestCase):
    def setUp(self):
        self.receiver = rh.Receiver(extra={"processors": 0}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        now = int(time.time() * 1000)
        add_crashes(self.receiver, [
            crash("t-1", "reverb.dll!apply_diffusion", "1.0", now - 3 * HOUR_MS),
            crash("t-2", "reverb.dll!apply_diffusion", "1.1", now - 2 * HOUR_MS),
            crash("s-1", "reverb.dll!store_tail", "1.1", now - HOUR_MS),
        ])
        self.client = TriageClient(self, self.receiver)
        ids = self.client.ids()
        self.a, self.b = ids["reverb.dll!apply_diffusion"], ids["reverb.dll!store_tail"]
        self.browser = groups.DevTools()
        self.addCleanup(self.browser.close)

    def url(self, path):
        return self.receiver.url(path)

    def test_the_group_page_shows_its_history(self):
        # The browser signs in through the sign-in page, as a triager; then the page's own forms.
        self.browser.open(self.url("/sign-in"))
        self.browser.evaluate("document.querySelector('#sign-in input[name=user]').value = 'tessa';"
                              "document.querySelector('#sign-in input[name=password]').value = \"tessa's long password\";"
                              "document.getElementById('sign-in').submit()")
        self.browser.wait_for_load(2)
        self.browser.open(self.url(f"/group/{self.b}"))
        self.browser.evaluate("document.querySelector('#fixed-form input[name=version]').value = 'v1.1';"
                              "document.getElementById('fixed-form').submit()")
        self.browser.wait_for_load(2)
        self.browser.open(self.url(f"/group/{self.a}"))
        self.browser.evaluate("document.querySelector('#merge-form input[name=into]').value = '%d';"
                              "document.getElementById('merge-form').submit()" % self.b)
        self.browser.wait_for_load(2)
        self.browser.open(self.url(f"/group/{self.b}"))
        history = self.browser.evaluate("[...document.querySelectorAll('#history li')].map(li => li.textContent)")
        self.assertEqual(len(history), 1, history)
        self.assertIn("tessa marked it fixed in 1.1", history[0])
        self.assertEqual(self.browser.evaluate("document.getElementById('crash-count').textContent"), "3")
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#seen-versions option').length"), 2)
        self.assertTrue(self.browser.screenshot(groups.BUILD / "receiver-group-triage.png").startswith(b"\x89PNG"))
        self.browser.open(self.url(f"/group/{self.a}"))
        self.assertIn("merged it into group", self.browser.evaluate("document.getElementById('history').textContent"))
        self.assertIsNotNone(self.browser.evaluate("document.getElementById('merged-into')?.id"))


if __name__ == "__main__":
    unittest.main()
