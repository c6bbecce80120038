"""Crash groups on the real receiver: an index filled through its own interface
(receiver_add_crashes, CrashIndex::addCrashes), then the inbox, the group pages,
the crash pages and the JSON API read back over loopback.

- Every crash is reachable by following the pages' links (the inbox's pages,
  each group's crash pages) and by walking the API's pages.
- The "fixed" form: a post without the page's anti-forgery value, with another
  group's value, without the token or from another origin changes nothing;
  checked with plain requests and in headless Chromium (driven over the
  DevTools protocol on a pipe), where a page on another loopback port submits
  a form to the receiver, and the group page's own form is sent.
- Screenshots of the inbox, a group page and a crash page in the build folder,
  with DOM checks of the marks and counts against the API.

The judges are Python's html.parser and json, and Chromium."""

import fcntl
import hashlib
import html.parser
import http.server
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

import receiver_harness as rh

BUILD = Path(os.environ.get("CRASHREPORTER_BUILD") or rh.REPO / "build" / "native")
ADD_CRASHES = os.environ.get("CRASHREPORTER_ADD_CRASHES") or str(BUILD / "bin" / "receiver_add_crashes")
CHROMIUM = shutil.which("chromium")
TOKEN = rh.PAGE_TOKEN
HOUR_MS = 3600 * 1000
MAX_PAGE_BYTES = 1_000_000


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def crash(name, product, signature, version, os_version, received_ms, arrivals=1):
    return {"sha256": digest(name), "product": product, "platform": "win", "version": version,
            "osVersion": os_version, "dumpName": f"Host.exe.{name}.dmp", "dumpSize": 1000, "moduleName": "reverb.dll",
            "signature": signature, "firstReceivedMs": received_ms, "lastReceivedMs": received_ms,
            "arrivals": arrivals}


def add_crashes(receiver, crashes):
    lines = "".join(json.dumps(c) + "\n" for c in crashes)
    result = subprocess.run([ADD_CRASHES, str(receiver.storage)], input=lines, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr


def add_refusal(receiver, day, product, reason, count):
    result = subprocess.run([ADD_CRASHES, str(receiver.storage), "--refusal", day, product, reason, str(count)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


class Links(html.parser.HTMLParser):
    """The page's links (href, attributes) and its hidden inputs."""

    def __init__(self):
        super().__init__()
        self.links = []
        self.inputs = {}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and "href" in attrs:
            self.links.append((attrs["href"], attrs))
        if tag == "input" and "name" in attrs:
            self.inputs.setdefault(attrs["name"], attrs.get("value", ""))


def parse(page):
    links = Links()
    links.feed(page.decode("utf-8"))
    return links


def fill(receiver, now_ms):
    """A big group over three versions (past one page of crashes), 129 groups of
    one or two crashes (past one inbox page) in two products, the oldest seen
    more than 7 days ago; what was added, by sha256."""
    crashes = []
    for i in range(130):
        version = ("1.0", "1.1", "1.2")[i * 3 // 130]
        crashes.append(crash(f"big-{i}", "Reverb", "reverb.dll!Tail::process", version, f"Windows 10.0.{i % 4}",
                             now_ms - (400 - i) * HOUR_MS, arrivals=1 + i % 3))
    for g in range(129):
        product = "Reverb" if g % 3 else "Delay"
        for j in range(1 + g % 2):
            crashes.append(crash(f"small-{g}-{j}", product, f"{product.lower()}.dll+0x{0x1000 + g * 16:x}",
                                 "1.2" if g % 5 == 0 else "1.1", "Windows 11", now_ms - (300 - g) * HOUR_MS + j))
    add_crashes(receiver, crashes)
    return {c["sha256"]: c for c in crashes}


class GroupPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = rh.Receiver(extra={"processors": 0}).__enter__()
        cls.now_ms = int(time.time() * 1000)
        cls.crashes = fill(cls.receiver, cls.now_ms)
        cls.today = time.strftime("%Y-%m-%d", time.gmtime())
        add_refusal(cls.receiver, cls.today, "Reverb", "wrong key", 3)

    @classmethod
    def tearDownClass(cls):
        cls.receiver.__exit__(None, None, None)

    def get(self, path, expect=200):
        status, headers, body = self.receiver.request("GET", path, headers=rh.BEARER)
        self.assertEqual(status, expect, (path, body[:500]))
        return headers, body

    def api(self, path):
        return json.loads(self.get(path)[1])

    def api_groups(self, **filters):
        groups, page = [], 1
        while True:
            query = urllib.parse.urlencode({**filters, "page": page})
            answer = self.api(f"/api/groups?{query}")
            self.assertEqual(answer["pageSize"], 100)
            self.assertLessEqual(len(answer["groups"]), 100)
            groups += answer["groups"]
            if page * 100 >= answer["total"]:
                self.assertEqual(len(groups), answer["total"])
                return groups
            page += 1

    def group_named(self, signature):
        return next(g for g in self.api_groups() if g["signature"] == signature)

    def test_every_crash_is_reachable_through_the_pages_links(self):
        seen_crashes, group_pages, inbox_pages = set(), set(), 0
        inbox = "/"
        while inbox:
            headers, page = self.get(inbox)
            self.assertLessEqual(len(page), MAX_PAGE_BYTES)
            self.assertIn("form-action 'self'", headers["Content-Security-Policy"])
            inbox_pages += 1
            links = parse(page)
            group_pages |= {href for href, _ in links.links if href.startswith("/group/")}
            inbox = next((href for href, attrs in links.links if attrs.get("rel") == "next"), None)
        self.assertEqual(inbox_pages, 2)
        self.assertEqual(len(group_pages), 130)
        for group in group_pages:
            self.assertNotIn("token", group)
            at = group
            while at:
                _, page = self.get(at)
                self.assertLessEqual(len(page), MAX_PAGE_BYTES)
                links = parse(page)
                seen_crashes |= {href.split("?")[0][len("/crash/"):] for href, attrs in links.links
                                 if attrs.get("class") == "crash"}
                # A browser keeps the fragment to itself.
                at = next((href.split("#")[0] for href, attrs in links.links
                           if attrs.get("rel") == "next" and attrs.get("href", "").startswith("/group/")), None)
        self.assertEqual(seen_crashes, set(self.crashes))
        # A crash page links back to its group.
        big = next(s for s, c in self.crashes.items() if c["dumpName"] == "Host.exe.big-0.dmp")
        _, page = self.get(f"/crash/{big}")
        group_link = [href for href, attrs in parse(page).links if attrs.get("id") == "group"]
        self.assertEqual(len(group_link), 1)
        self.assertIn(group_link[0], group_pages)

    def test_every_crash_is_reachable_through_the_api_with_its_counts(self):
        groups = self.api_groups()
        self.assertEqual(len(groups), 130)
        found = {}
        for group in groups:
            for field in ("id", "product", "signature", "state", "crashes", "uploads", "firstVersion", "firstSeen",
                          "lastVersion", "lastSeen", "fixedIn", "regressedIn", "versions"):
                self.assertIn(field, group)
            page, listed = 1, []
            while True:
                answer = self.api(f"/api/groups/{group['id']}?page={page}")
                self.assertEqual(answer["group"], group)
                listed += answer["crashes"]
                if page * 100 >= answer["total"]:
                    break
                page += 1
            self.assertEqual(len(listed), group["crashes"])
            received = [c["lastReceivedMs"] for c in listed]
            self.assertEqual(received, sorted(received, reverse=True))  # newest first
            for item in listed:
                found[item["sha256"]] = (group, item)
        self.assertEqual(set(found), set(self.crashes))
        for sha, (group, item) in found.items():
            added = self.crashes[sha]
            self.assertEqual((group["product"], group["signature"]), (added["product"], added["signature"]))
            self.assertEqual((item["version"], item["osVersion"], item["arrivals"], item["link"]),
                             (added["version"], added["osVersion"], added["arrivals"], f"/api/crash/{sha}"))
        big = self.group_named("reverb.dll!Tail::process")
        self.assertEqual((big["crashes"], big["firstVersion"], big["lastVersion"]), (130, "1.0", "1.2"))
        self.assertEqual(big["uploads"], sum(1 + i % 3 for i in range(130)))
        self.assertEqual({v["version"]: v["crashes"] for v in big["versions"]}, {"1.0": 44, "1.1": 43, "1.2": 43})
        one = next(iter(self.crashes))
        answer = self.api(f"/api/crash/{one}")
        self.assertEqual((answer["groupId"], answer["signature"]), (found[one][0]["id"], self.crashes[one]["signature"]))

    def test_filters_of_the_api_and_the_pages(self):
        delay = self.api_groups(product="Delay")
        self.assertEqual({g["product"] for g in delay}, {"Delay"})
        self.assertEqual(len(delay), 43)
        with_12 = self.api_groups(version="1.2")
        self.assertTrue(with_12 and all("1.2" in [v["version"] for v in g["versions"]] for g in with_12))
        for state in ("new", "regressed", "fixed"):
            self.assertTrue(all(g["state"] == state for g in self.api_groups(state=state)), state)
        _, page = self.get(f"/?product=Delay")
        self.assertEqual(page.count(b'<tr class="group"'), 43)
        big = self.group_named("reverb.dll!Tail::process")
        answer = self.api(f"/api/groups/{big['id']}?version=1.1&osVersion=Windows%2010.0.2")
        self.assertTrue(answer["crashes"])
        self.assertEqual({(c["version"], c["osVersion"]) for c in answer["crashes"]}, {("1.1", "Windows 10.0.2")})
        self.assertEqual(answer["total"], len([c for c in self.crashes.values() if c["signature"] == big["signature"]
                                               and c["version"] == "1.1" and c["osVersion"] == "Windows 10.0.2"]))
        _, page = self.get(f"/group/{big['id']}?version=1.1&osVersion=Windows%2010.0.2")
        self.assertEqual(page.count(b'class="crash"'), answer["total"])
        self.assertEqual(self.receiver.request("GET", "/api/groups?state=bogus", headers=rh.BEARER)[0], 400)
        self.assertEqual(self.receiver.request("GET", "/api/groups/999999", headers=rh.BEARER)[0], 404)
        self.assertEqual(self.receiver.request("GET", "/group/999999", headers=rh.BEARER)[0], 404)
        # Without a session or the Bearer token (a token in the query is not read): the API
        # answers 401, a page sends the browser to sign in.
        for path in ("/api/groups", f"/api/groups/{big['id']}", f"/group/{big['id']}",
                     f"/api/groups?token={TOKEN}", f"/group/{big['id']}?token={TOKEN}"):
            self.assertEqual(self.receiver.request("GET", path)[0], 303 if path.startswith("/group/") else 401, path)

    def test_the_inbox_shows_the_refusals_of_the_last_days(self):
        _, page = self.get(f"/")
        table = page[page.index(b'id="refusals"'):]
        self.assertIn(f"<td>{self.today}</td><td>Reverb</td><td>wrong key</td><td class=\"number\">3</td>".encode(),
                      table)


    def test_a_purged_dump_keeps_its_page_without_a_download(self):
        sha = next(s for s, c in self.crashes.items() if c["dumpName"] == "Host.exe.small-7-0.dmp")
        _, page = self.get(f"/crash/{sha}")
        self.assertIn(b'id="download"', page)
        result = subprocess.run([ADD_CRASHES, str(self.receiver.storage), "--purged", sha], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        _, page = self.get(f"/crash/{sha}")
        self.assertNotIn(b'id="download"', page)
        self.assertIn(b'id="purged"', page)
        self.assertEqual(self.receiver.request("GET", f"/crash/{sha}/dump", headers=rh.BEARER)[0], 410)
        self.assertTrue(self.api(f"/api/crash/{sha}")["purged"])
        group = self.api(f"/api/crash/{sha}")["groupId"]
        listed = {c["sha256"]: c for c in self.api(f"/api/groups/{group}")["crashes"]}
        self.assertTrue(listed[sha]["purged"])
        _, page = self.get(f"/group/{group}")
        self.assertIn(b"(dump purged)", page)


class FixedForm(unittest.TestCase):
    """The "fixed in version" form: only the group page's own form, sent from the
    receiver's own origin with its anti-forgery value, changes anything."""

    def setUp(self):
        self.receiver = rh.Receiver(extra={"processors": 0}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        now = int(time.time() * 1000)
        add_crashes(self.receiver, [
            crash("a-1", "Reverb", "reverb.dll!A", "1.0", "Windows 11", now - 20 * 24 * HOUR_MS),
            crash("a-2", "Reverb", "reverb.dll!A", "1.1", "Windows 11", now - 19 * 24 * HOUR_MS),
            crash("b-1", "Reverb", "reverb.dll!B", "1.1", "Windows 11", now - 18 * 24 * HOUR_MS),
        ])
        groups = json.loads(self.receiver.request("GET", "/api/groups", headers=rh.BEARER)[2])["groups"]
        self.ids = {g["signature"]: g["id"] for g in groups}
        self.origin = f"http://127.0.0.1:{self.receiver.port}"
        self.receiver.add_user("tessa", "triager", "tessa's long password")
        self.receiver.add_user("victor", "viewer", "victor's long password")
        self.triager = self.receiver.session("tessa", "tessa's long password")

    def group(self, signature):
        status, _, body = self.receiver.request("GET", f"/api/groups/{self.ids[signature]}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        return json.loads(body)["group"]

    def form_value(self, signature):
        # Read with the page token: a signed-in page also holds the sign-out form's value.
        status, headers, page = self.receiver.request("GET", f"/group/{self.ids[signature]}", headers=rh.BEARER)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Referrer-Policy"], "same-origin")
        return parse(page).inputs["antiForgery"]

    def post(self, signature, fields, headers, caller=None):
        """The form sent by `caller` (a session's Cookie header or an Authorization header; the triager's by default)."""
        body = urllib.parse.urlencode(fields).encode()
        path = f"/group/{self.ids[signature]}/fixed"
        return self.receiver.request("POST", path, body, {"Content-Type": "application/x-www-form-urlencoded",
                                                          **(self.triager if caller is None else caller), **headers})

    def test_a_post_without_the_pages_value_or_from_elsewhere_changes_nothing(self):
        own_a, own_b = self.form_value("reverb.dll!A"), self.form_value("reverb.dll!B")
        self.assertNotEqual(own_a, own_b)
        self.viewer = self.receiver.session("victor", "victor's long password")
        same = {"Origin": self.origin}
        cases = [
            ("no value", {"version": "1.1"}, same, None, 403),
            ("an empty value", {"version": "1.1", "antiForgery": ""}, same, None, 403),
            ("another group's value", {"version": "1.1", "antiForgery": own_b}, same, None, 403),
            ("a made-up value", {"version": "1.1", "antiForgery": "0" * 64}, same, None, 403),
            ("another origin", {"version": "1.1", "antiForgery": own_a}, {"Origin": "http://127.0.0.1:1"}, None, 403),
            ("an opaque origin", {"version": "1.1", "antiForgery": own_a}, {"Origin": "null"}, None, 403),
            ("a cross-site fetch", {"version": "1.1", "antiForgery": own_a}, {"Sec-Fetch-Site": "cross-site"}, None, 403),
            ("another site's referer", {"version": "1.1", "antiForgery": own_a},
             {"Referer": "http://127.0.0.1:1/attack"}, None, 403),
            ("no origin, fetch site or referer", {"version": "1.1", "antiForgery": own_a}, {}, None, 403),
            ("no session", {"version": "1.1", "antiForgery": own_a}, same, {}, 401),
            ("a wrong page token", {"version": "1.1", "antiForgery": own_a}, same, {"Authorization": "Bearer wrong"},
             401),
            ("the page token as a form field", {"version": "1.1", "antiForgery": own_a, "token": TOKEN}, same, {}, 401),
            # The page token reads, as a viewer does: neither may mark.
            ("the page token (a viewer)", {"version": "1.1", "antiForgery": own_a}, same, rh.BEARER, 403),
            ("a viewer's session", {"version": "1.1", "antiForgery": own_a}, same, self.viewer, 403),
        ]
        for label, fields, headers, caller, expected in cases:
            status, _, body = self.post("reverb.dll!A", fields, headers, caller)
            self.assertEqual(status, expected, (label, body))
            self.assertIn(b"Nothing was changed", body, label)
            self.assertEqual(self.group("reverb.dll!A")["fixedIn"], "", label)
        # A version that is not one is refused on the page, with a fresh form.
        status, _, body = self.post("reverb.dll!A", {"version": "1 1", "antiForgery": own_a}, same)
        self.assertEqual(status, 400)
        self.assertIn(b'id="notice"', body)
        self.assertEqual(self.group("reverb.dll!A")["fixedIn"], "")

        # The page's own form, from its own origin: marked, and the browser is sent back to the page.
        for headers in ({"Origin": self.origin}, {"Sec-Fetch-Site": "same-origin"},
                        {"Referer": f"{self.origin}/group/{self.ids['reverb.dll!A']}"}):
            status, answer_headers, _ = self.post("reverb.dll!A", {"version": "1.1", "antiForgery": own_a}, headers)
            self.assertEqual(status, 303, headers)
            self.assertEqual(answer_headers["Location"], f"/group/{self.ids['reverb.dll!A']}")
        marked = self.group("reverb.dll!A")
        self.assertEqual((marked["state"], marked["fixedIn"], marked["regressedIn"]), ("fixed", "1.1", ""))
        self.assertEqual(self.group("reverb.dll!B")["fixedIn"], "")

        # A later crash from 1.2 marks it regressed; the inbox and the page say so.
        add_crashes(self.receiver, [crash("a-3", "Reverb", "reverb.dll!A", "1.2", "Windows 11", int(time.time() * 1000))])
        back = self.group("reverb.dll!A")
        self.assertEqual((back["state"], back["fixedIn"], back["regressedIn"]), ("regressed", "1.1", "1.2"))
        _, _, page = self.receiver.request("GET", "/?state=regressed", headers=rh.BEARER)
        self.assertIn(b'<span class="mark regressed">regressed in 1.2</span>', page)
        self.assertEqual(page.count(b'<tr class="group"'), 1)


class DevTools:
    """Headless Chromium driven over the DevTools protocol on a pipe
    (--remote-debugging-pipe: commands on fd 3, answers on fd 4, each message
    JSON ended by NUL), one tab."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="crashreporter-chromium-")
        to_chromium_read, self.to_chromium = os.pipe()
        self.from_chromium, from_chromium_write = os.pipe()

        def child_fds():
            # Out of the way first, so that neither lands on the other's number.
            reading = fcntl.fcntl(to_chromium_read, fcntl.F_DUPFD, 10)
            writing = fcntl.fcntl(from_chromium_write, fcntl.F_DUPFD, 10)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", f"--user-data-dir={self.profile}", "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4, to_chromium_read, from_chromium_write), preexec_fn=child_fds)
        os.close(to_chromium_read)
        os.close(from_chromium_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)

    def screenshot(self, shot):
        """The whole page as a PNG at 1280 pixels wide, written to `shot`; its bytes."""
        import base64
        shot.unlink(missing_ok=True)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False}, session=True)
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                         session=True)["data"]
        shot.write_bytes(base64.b64decode(data))
        return shot.read_bytes()

    def close(self):
        self.process.kill()
        self.process.wait()
        os.close(self.to_chromium)
        os.close(self.from_chromium)
        shutil.rmtree(self.profile, ignore_errors=True)

    def receive(self, timeout=30):
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_chromium], [], [], left)[0]:
                raise AssertionError("Chromium did not answer in time; last events: " + repr(self.events[-5:])[:2000])
            piece = os.read(self.from_chromium, 65536)
            if not piece:
                raise AssertionError("Chromium ended")
            self.buffer += piece
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_chromium, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def wait_for_load(self, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            loads = [e for e in self.events if e.get("method") == "Page.loadEventFired"]
            if len(loads) >= count:
                return
            if time.monotonic() > deadline:
                raise AssertionError("no page load")
            self.events.append(self.receive(max(0.1, deadline - time.monotonic())))

    def open(self, url, loads=1):
        self.events.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_for_load(loads)

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                         session=True)["result"].get("value")


class AttackerSite:
    """A page on another loopback port that submits a form to the receiver as
    soon as it loads, as a hostile site would in a maker's browser."""

    def __init__(self, action, fields):
        inputs = "".join(f'<input type="hidden" name="{name}" value="{value}">' for name, value in fields.items())
        page = (f'<!DOCTYPE html><html><body><form method="post" action="{action}">{inputs}</form>'
                "<script>document.forms[0].submit()</script></body></html>").encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh all installs it)")
class GroupsInChromium(unittest.TestCase):
    def setUp(self):
        self.receiver = rh.Receiver(extra={"processors": 0}).__enter__()
        self.addCleanup(self.receiver.__exit__, None, None, None)
        now = int(time.time() * 1000)
        crashes = [crash(f"old-{i}", "Reverb", "reverb.dll!Tail::process", ("1.0", "1.1")[i % 2], "Windows 10",
                         now - (30 - i) * 24 * HOUR_MS, arrivals=2) for i in range(6)]
        crashes.append(crash("fresh", "Reverb", "reverb.dll+0x4242", "1.2", "Windows 11", now - HOUR_MS))
        add_crashes(self.receiver, crashes)
        add_refusal(self.receiver, time.strftime("%Y-%m-%d", time.gmtime()), "Reverb", "wrong key", 2)
        self.groups = {g["signature"]: g for g in
                       json.loads(self.receiver.request("GET", "/api/groups", headers=rh.BEARER)[2])["groups"]}
        self.old = self.groups["reverb.dll!Tail::process"]
        self.fresh = self.groups["reverb.dll+0x4242"]
        self.browser = DevTools()
        self.addCleanup(self.browser.close)
        # The browser signs in through the sign-in page, as a triager.
        self.receiver.add_user("tessa", "triager", "tessa's long password")
        self.browser.open(self.url("/sign-in"))
        self.browser.evaluate("document.querySelector('#sign-in input[name=user]').value = 'tessa';"
                              "document.querySelector('#sign-in input[name=password]').value = \"tessa's long password\";"
                              "document.getElementById('sign-in').submit()")
        self.browser.wait_for_load(2)
        self.assertEqual(self.browser.evaluate("document.getElementById('account-user')?.textContent"), "tessa")

    def url(self, path):
        return self.receiver.url(path)

    def group(self, group_id):
        return json.loads(self.receiver.request("GET", f"/api/groups/{group_id}", headers=rh.BEARER)[2])["group"]

    def screenshot(self, name):
        self.assertTrue(self.browser.screenshot(BUILD / name).startswith(b"\x89PNG"))

    def test_screenshots_with_the_marks_and_counts_in_the_dom(self):
        # One group marked fixed through its own form, in the browser, then regressed by a later crash.
        self.browser.open(self.url(f"/group/{self.old['id']}"))
        self.browser.evaluate("document.querySelector('#fixed-form input[name=version]').value = '1.1';"
                              "document.getElementById('fixed-form').submit()")
        self.browser.wait_for_load(2)
        self.assertEqual(self.group(self.old["id"])["fixedIn"], "1.1")
        self.assertTrue(self.browser.evaluate("location.href").endswith(f"/group/{self.old['id']}"))
        add_crashes(self.receiver, [crash("again", "Reverb", "reverb.dll!Tail::process", "1.2", "Windows 11",
                                          int(time.time() * 1000))])
        old = self.group(self.old["id"])
        self.assertEqual(old["state"], "regressed")

        self.browser.open(self.url("/"))
        row = lambda gid, selector: self.browser.evaluate(
            f"document.querySelector('#group-{gid} {selector}')?.textContent")
        self.assertEqual(row(old["id"], ".marks"), "regressed in 1.2fixed in 1.1")
        self.assertEqual(row(self.fresh["id"], ".marks"), "new")
        self.assertEqual(row(old["id"], ".crashes"), str(old["crashes"]))
        self.assertEqual(row(old["id"], ".uploads"), str(old["uploads"]))
        self.assertEqual(row(old["id"], ".signature"), "reverb.dll!Tail::process")
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#groups tr.group').length"), 2)
        self.assertEqual(self.browser.evaluate("document.querySelector('#refusals tbody tr').textContent"),
                         time.strftime("%Y-%m-%d", time.gmtime()) + "Reverbwrong key2")
        self.screenshot("receiver-groups-inbox.png")

        self.browser.open(self.url(f"/group/{old['id']}"))
        versions = self.browser.evaluate(
            "[...document.querySelectorAll('#versions tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
        self.assertEqual(versions, [[v["version"], str(v["crashes"]), str(v["uploads"])] for v in old["versions"]])
        self.assertEqual(versions[0][0], "1.2")
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#crash-list a.crash').length"), 7)
        self.assertEqual(self.browser.evaluate("document.getElementById('regressed-in').textContent"), "1.2")
        self.assertEqual(self.browser.evaluate("document.getElementById('crash-count').textContent"), str(old["crashes"]))
        self.assertEqual(self.browser.evaluate("document.getElementById('upload-count').textContent"), str(old["uploads"]))
        self.screenshot("receiver-group.png")

        self.browser.evaluate("document.querySelector('#crash-list a.crash').click()")
        self.browser.wait_for_load(2)
        self.assertEqual(self.browser.evaluate("document.getElementById('group').getAttribute('href')"),
                         f"/group/{old['id']}")
        self.assertIsNotNone(self.browser.evaluate("document.getElementById('download')?.id"))
        self.screenshot("receiver-group-crash.png")

    def test_a_form_on_another_site_changes_nothing(self):
        action = self.url(f"/group/{self.old['id']}/fixed")
        # The group's own value, read from its page, and another group's.
        status, _, page = self.receiver.request("GET", f"/group/{self.old['id']}", headers=rh.BEARER)
        own = parse(page).inputs["antiForgery"]
        status, _, page = self.receiver.request("GET", f"/group/{self.fresh['id']}", headers=rh.BEARER)
        other = parse(page).inputs["antiForgery"]
        for label, fields in (("the page's own value", {"version": "1.1", "antiForgery": own}),
                              ("another group's value", {"version": "1.1", "antiForgery": other}),
                              ("no value", {"version": "1.1"})):
            attacker = AttackerSite(action, fields)
            try:
                before = self.receiver.log().count(f"POST /group/{self.old['id']}/fixed")
                self.browser.open(attacker.url)
                # The form is sent while the attacker's page loads; wait for the receiver's answer page.
                deadline = time.monotonic() + 30
                while not (self.browser.evaluate("location.pathname").endswith("/fixed")
                           and self.browser.evaluate("document.readyState") == "complete"):
                    self.assertLess(time.monotonic(), deadline, label)
                    time.sleep(0.1)
                # The browser did send it, and it was refused (its line is written once the answer is out).
                log = self.receiver.wait_for_log(f"POST /group/{self.old['id']}/fixed", count=before + 1)
                self.assertEqual(log.count(f"POST /group/{self.old['id']}/fixed"), before + 1, label)
                # Refused by the Origin check (403); a browser that kept the Lax cookie back would get 401.
                self.assertRegex(log, f"POST /group/{self.old['id']}/fixed 40[13]", label)
                self.assertIn("Nothing was changed", self.browser.evaluate("document.body.textContent"), label)
                self.assertEqual(self.group(self.old["id"])["fixedIn"], "", label)
            finally:
                attacker.close()


if __name__ == "__main__":
    unittest.main()
