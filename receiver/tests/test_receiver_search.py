"""Finding and seeing crash groups on the real receiver: search (q=), first
seen in a version (firstVersion=), the top-crasher orders (sort=), the charts
(inline SVG with text alternatives) on the inbox and the group page, and the
product page. The index is filled through its own interface
(receiver_add_crashes: CrashIndex::addCrashes, and finishProcessingJob with a
processor's report, as the processing queue ends a job), on SQLite and on the
PostgreSQL server of the index tests when ctest gives one.

The judges are Python's json, html.parser and xml.etree (each chart must be
well-formed XML with role="img", an aria-label and a <title>), and headless
Chromium, which renders the pages for screenshots in the build folder."""

import html.parser
import json
import os
import subprocess
import time
import unittest
import urllib.parse
import uuid
import xml.etree.ElementTree as ElementTree

import receiver_harness as rh
from test_receiver_groups import ADD_CRASHES, BUILD, CHROMIUM, DevTools, add_crashes, crash, digest
from test_receiver_postgres import SERVER_URI, psql, with_database

TOKEN = rh.PAGE_TOKEN
HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS
MAX_PAGE_BYTES = 1_000_000
SVG = "{http://www.w3.org/2000/svg}"


def report(frames):
    """A processor's report with these frames: (module, function, file, inlined calls)."""
    return json.dumps({"frames": [
        {"module": module, "moduleOffset": "0x10", "address": "0x1010", "function": function, "file": file,
         "line": 7, "inlined": [{"function": f, "file": fl, "line": 3} for f, fl in inlined], "trust": "context"}
        for module, function, file, inlined in frames], "missingSymbols": [], "walkEnding": ""})


def processed(where, sha256, text):
    done = subprocess.run([ADD_CRASHES, where, "--processed", sha256], input=text, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


class Charts(html.parser.HTMLParser):
    """Each inline <svg> of a page as text, with the id of the element around it."""

    def __init__(self, page):
        super().__init__(convert_charrefs=False)
        self.page = page
        self.svgs = []
        self._start = None
        self._ids = []
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "svg":
            self._start = (self.getpos(), self._ids[-1] if self._ids else None)
        elif attrs.get("id"):
            self._ids.append(attrs["id"])

    def handle_endtag(self, tag):
        if tag == "svg" and self._start:
            (line, column), around = self._start
            lines = self.page.split("\n")
            start = sum(len(l) + 1 for l in lines[:line - 1]) + column
            end = self.page.index("</svg>", start) + len("</svg>")
            self.svgs.append((around, self.page[start:end]))
            self._start = None


def busiest_day(crashes, signature, now_ms, days):
    """What a chart's sentence names: the day (UTC) with most of the group's
    crashes in the last `days` days, the earliest of equals, and its count."""
    today = now_ms // DAY_MS
    counts = {}
    for c in crashes.values():
        day = c["firstReceivedMs"] // DAY_MS
        if c["signature"] == signature and today - days < day <= today:
            counts[day] = counts.get(day, 0) + 1
    day = min(counts, key=lambda d: (-counts[d], d))
    return time.strftime("%Y-%m-%d", time.gmtime(day * 86400)), counts[day]


def chart_text(svg):
    """The chart parsed as XML: its aria-label and <title>, which must agree, and the chart."""
    root = ElementTree.fromstring(svg.replace("&nbsp;", " "))
    assert root.get("role") == "img", svg[:200]
    title = root.find(SVG + "title").text
    assert root.get("aria-label") == title, svg[:300]
    return title, root


class SearchAndCharts:
    """The tests; a subclass says where the index lives (database)."""
    database = None

    @classmethod
    def setUpClass(cls):
        extra = {"processors": 0}
        if cls.database:
            extra["database"] = cls.database
        cls.receiver = rh.Receiver(extra=extra).__enter__()
        cls.where = cls.database or str(cls.receiver.storage)
        now = int(time.time() * 1000)
        cls.now = now
        crashes = []
        # A: 3 crashes in the last hours, 2 twenty days ago, first seen in 1.0.
        for i in range(3):
            crashes.append(crash(f"a-now-{i}", "Reverb", "reverb.dll!Reverb::process", "1.0", "Windows 10",
                                 now - (i + 1) * 60_000))
        for i in range(2):
            crashes.append(crash(f"a-old-{i}", "Reverb", "reverb.dll!Reverb::process", "1.0", "Windows 11",
                                 now - 20 * DAY_MS - i * HOUR_MS))
        # B: 4 crashes between 3 and 5 days ago, first seen in 1.1; C: one of another product, 40 days ago.
        for i in range(4):
            crashes.append(crash(f"b-{i}", "Reverb", "reverb.dll+0x4242", "1.1", "Windows 10",
                                 now - 3 * DAY_MS - i * 12 * HOUR_MS))
        crashes.append(crash("c-0", "Delay", "delay.dll!Delay::tick", "2.0", "Windows 10", now - 40 * DAY_MS))
        add_via = cls.where if cls.database else cls.receiver
        if cls.database:
            lines = "".join(json.dumps(c) + "\n" for c in crashes)
            done = subprocess.run([ADD_CRASHES, cls.database], input=lines, capture_output=True, text=True,
                                  timeout=300)
            assert done.returncode == 0, done.stderr
        else:
            add_crashes(add_via, crashes)
        cls.crashes = {c["dumpName"]: c for c in crashes}
        # One crash of A processed: its frames' names become searchable.
        processed(cls.where, digest("a-now-0"), report([
            ("Reverb.dll", "Reverb::process", "C:\\src\\Reverb_Engine.cpp", [("apply_diffusion", "C:\\src\\diffusion.h")]),
            ("Host.exe", "AudioThread::run", "", [])]))
        groups = cls.api_groups_of({})
        cls.ids = {g["signature"]: g["id"] for g in groups}

    @classmethod
    def tearDownClass(cls):
        cls.receiver.__exit__(None, None, None)

    @classmethod
    def api_groups_of(cls, parameters):
        status, _, body = cls.receiver.request(
            "GET", "/api/groups?" + urllib.parse.urlencode(parameters), headers=rh.BEARER)
        assert status == 200, body[:300]
        return json.loads(body)["groups"]

    def get(self, path, expect=200):
        status, headers, body = self.receiver.request("GET", path, headers=rh.BEARER)
        self.assertEqual(status, expect, (path, body[:300]))
        self.assertLessEqual(len(body), MAX_PAGE_BYTES)
        return headers, body.decode("utf-8")

    def inbox_signatures(self, **parameters):
        _, page = self.get("/?" + urllib.parse.urlencode(parameters))
        rows = page.split('<tr class="group"')[1:]
        return [row.split('class="signature"><span class="mono">')[1].split("</span>")[0] for row in rows]

    def test_search_by_signature_frames_and_sha256_prefix(self):
        a, b, c = "reverb.dll!Reverb::process", "reverb.dll+0x4242", "delay.dll!Delay::tick"
        sha_b = digest("b-2")
        cases = [
            ("reverb::PROCESS", [a]),          # the signature, any case
            ("apply_diffusion", [a]),          # an inlined function of a processed crash
            ("audiothread::run", [a]),         # a caller's function
            ("host.exe", [a]),                 # a module
            ("reverb_engine.cpp", [a]),        # a source file
            ("0x4242", [b]),
            ("delay", [c]),
            (".dll", [a, b, c]),
            ("reverb 4242", [b]),              # every word
            ("apply%diffusion", []),           # taken literally
            (sha_b[:8], [b]),                  # a SHA-256 prefix
            (sha_b[:8].upper(), [b]),
            (sha_b[:7], []),                   # too short to be one
            (sha_b, [b]),
        ]
        for search, expected in cases:
            with self.subTest(search=search):
                found = [g["signature"] for g in self.api_groups_of({"q": search})]
                self.assertEqual(sorted(found), sorted(expected))
                self.assertEqual(sorted(self.inbox_signatures(q=search)), sorted(expected))
        # The search box keeps what was asked, escaped.
        _, page = self.get("/?" + urllib.parse.urlencode({"q": '"><b>x'}))
        self.assertIn('name="q" value="&quot;&gt;&lt;b&gt;x"', page)
        # A NUL is no search either database can answer: refused, on the page and in the API.
        for search in ["\0", "reverb\0", "\0process"]:
            with self.subTest(search=repr(search)):
                query = urllib.parse.urlencode({"q": search})
                self.get("/?" + query, expect=400)
                status, _, body = self.receiver.request("GET", "/api/groups?" + query, headers=rh.BEARER)
                self.assertEqual(status, 400, body[:300])

    def test_search_folds_case_beyond_ascii(self):
        # A group whose signature has letters beyond ASCII, found whatever their case.
        signature = "flanger.dll!Ünïcode_Voice::render"
        add = [crash("u-0", "Flanger", signature, "3.0", "Windows 10", self.now - HOUR_MS)]
        if self.database:
            done = subprocess.run([ADD_CRASHES, self.database], input=json.dumps(add[0]) + "\n",
                                  capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
        else:
            add_crashes(self.receiver, add)
        for search in ["ÜNÏCODE", "ünïcode", "üNÏcode_voice"]:
            with self.subTest(search=search):
                self.assertEqual([g["signature"] for g in self.api_groups_of({"q": search})], [signature])

    def test_first_version_and_top_orders(self):
        a, b, c = "reverb.dll!Reverb::process", "reverb.dll+0x4242", "delay.dll!Delay::tick"
        self.assertEqual([g["signature"] for g in self.api_groups_of({"firstVersion": "1.1"})], [b])
        self.assertEqual(self.inbox_signatures(firstVersion="1.1"), [b])
        self.assertEqual([g["signature"] for g in self.api_groups_of({"firstVersion": "1.0", "q": "diffusion"})], [a])
        cases = [
            ("top24h", [(a, 3), (b, 0), (c, 0)]),
            ("top7d", [(b, 4), (a, 3), (c, 0)]),
            ("top30d", [(a, 5), (b, 4), (c, 0)]),
            ("last", [(a, 0), (b, 0), (c, 0)]),
        ]
        for sort, expected in cases:
            with self.subTest(sort=sort):
                groups = self.api_groups_of({"sort": sort})
                self.assertEqual([(g["signature"], g["recentCrashes"]) for g in groups], expected)
                self.assertEqual(self.inbox_signatures(sort=sort), [s for s, _ in expected])
        status, _, body = self.receiver.request("GET", "/api/groups?sort=bogus", headers=rh.BEARER)
        self.assertEqual(status, 400)
        # The inbox's form shows the order it was asked for.
        _, page = self.get("/?sort=top7d&q=reverb&firstVersion=1.1")
        self.assertIn('<option value="top7d" selected>', page)

    def test_inbox_sparklines_are_images_with_their_counts_in_words(self):
        _, page = self.get("/")
        charts = Charts(page).svgs
        self.assertEqual(len(charts), 3)
        titles = {}
        for _, svg in charts:
            title, root = chart_text(svg)
            self.assertEqual(len(root.findall(SVG + "rect")), sum(1 for _ in root.iter(SVG + "rect")))
            titles[title] = root
        day, most = busiest_day(self.crashes, "reverb.dll!Reverb::process", self.now, 30)
        self.assertIn(f"Crashes per day, last 30 days: 5 crashes in the last 30 days, most on {day} ({most}).", titles)
        # C's one crash is 40 days old: an empty month, still a chart.
        self.assertIn("Crashes per day, last 30 days: 0 crashes in the last 30 days.", titles)
        # No script anywhere, and the policy is as strict as before.
        headers, _ = self.get("/")
        self.assertNotIn("<script", page)
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        self.assertNotIn("script-src", headers["Content-Security-Policy"])

    def test_group_page_charts_days_versions_and_stored_os_counts(self):
        group_id = self.ids["reverb.dll!Reverb::process"]
        _, page = self.get(f"/group/{group_id}")
        charts = dict(Charts(page).svgs)
        title, daily = chart_text(charts["daily-chart"])
        self.assertIn("Crashes per day, last 90 days (UTC): 5 crashes in the last 90 days", title)
        self.assertEqual(len(daily.findall(SVG + "g")), 90)  # one titled bar per day
        bar_titles = [g.find(SVG + "title").text for g in daily.findall(SVG + "g")]
        self.assertEqual(bar_titles[-1], time.strftime("%Y-%m-%d", time.gmtime(self.now // 1000)) + ": "
                         + str(sum(1 for c in self.crashes.values() if c["signature"] == "reverb.dll!Reverb::process"
                                   and c["firstReceivedMs"] // DAY_MS == self.now // DAY_MS)))
        self.assertEqual(sum(int(t.rsplit(": ", 1)[1]) for t in bar_titles), 5)
        self.assertIn('<figcaption id="daily-summary">5 crashes in the last 90 days', page)
        title, versions = chart_text(charts["version-chart"])
        self.assertEqual([g.find(SVG + "title").text for g in versions.findall(SVG + "g")], ["1.0: 5"])
        # OS versions from the stored counts agree with the group's crashes.
        answer = json.loads(self.get(f"/api/groups/{group_id}")[1])
        self.assertEqual({o["osVersion"]: o["crashes"] for o in answer["osVersions"]}, {"Windows 10": 3, "Windows 11": 2})

    def test_product_page_total_and_top_groups(self):
        headers, page = self.get("/product/Reverb")
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        charts = dict(Charts(page).svgs)
        title, daily = chart_text(charts["daily-chart"])
        self.assertIn("Crashes of Reverb per day, last 90 days (UTC): 9 crashes in the last 90 days", title)
        rows = page.split('<tr class="group"')[1:]
        self.assertEqual([r.split('class="mono">')[1].split("</span>")[0] for r in rows],
                         ["reverb.dll!Reverb::process", "reverb.dll+0x4242"])
        self.assertEqual([r.split('class="number recent">')[1].split("<")[0] for r in rows], ["5", "4"])
        self.assertEqual(len(Charts(page).svgs), 3)  # the total and one line per group
        # A group page links to its product's page, and so does the inbox filtered by a product.
        _, group = self.get(f"/group/{self.ids['delay.dll!Delay::tick']}")
        self.assertIn('<a href="/product/Delay"', group)
        _, inbox = self.get("/?product=Delay")
        self.assertIn('<a href="/product/Delay"', inbox)
        self.get("/product/Delay")
        self.get("/product/Nothing%20here", expect=404)
        self.get("/product/", expect=404)


class SearchAndChartsOnSqlite(SearchAndCharts, unittest.TestCase):
    pass


@unittest.skipUnless(SERVER_URI, "CRASHREPORTER_TEST_DATABASE is not set (ctest starts a PostgreSQL server and sets it)")
class SearchAndChartsOnPostgres(SearchAndCharts, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database_name = "search_" + uuid.uuid4().hex[:16]
        psql(SERVER_URI, f"CREATE DATABASE {cls.database_name}")
        cls.database = with_database(SERVER_URI, cls.database_name)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        psql(SERVER_URI, f"DROP DATABASE {cls.database_name} WITH (FORCE)")


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh all installs it)")
class SearchAndChartsInChromium(unittest.TestCase):
    """The new pages rendered: the charts are drawn (their boxes have a size) and
    named, and the screenshots are kept in the build folder."""

    @classmethod
    def setUpClass(cls):
        SearchAndChartsOnSqlite.setUpClass()
        cls.receiver = SearchAndChartsOnSqlite.receiver
        cls.ids = SearchAndChartsOnSqlite.ids
        # The browser reads the pages through a proxy that sends the page token as a Bearer header.
        cls.proxy = rh.BearerProxy(cls.receiver)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        SearchAndChartsOnSqlite.tearDownClass()

    def setUp(self):
        self.browser = DevTools()
        self.addCleanup(self.browser.close)

    def url(self, path):
        return self.proxy.url(path)

    def screenshot(self, name):
        self.assertTrue(self.browser.screenshot(BUILD / name).startswith(b"\x89PNG"))

    def charts(self):
        return self.browser.evaluate(
            "[...document.querySelectorAll('svg')].map(s => { const r = s.getBoundingClientRect();"
            " return [s.getAttribute('role'), s.getAttribute('aria-label'), Math.round(r.width), Math.round(r.height),"
            " s.querySelectorAll('rect').length]; })")

    def test_screenshots_of_the_inbox_the_group_page_and_the_product_page(self):
        self.browser.open(self.url("/?sort=top30d&q=reverb"))
        charts = self.charts()
        self.assertEqual(len(charts), 2)
        for role, label, width, height, _ in charts:
            self.assertEqual(role, "img")
            self.assertTrue(label.startswith("Crashes per day, last 30 days: "), label)
            self.assertEqual((width, height), (120, 20))
        self.assertEqual(self.browser.evaluate("document.querySelector('#groups tr.group .recent').textContent"), "5")
        self.screenshot("receiver-search-inbox.png")

        self.browser.open(self.url(f"/group/{self.ids['reverb.dll!Reverb::process']}"))
        charts = self.charts()
        self.assertEqual(len(charts), 2)
        self.assertGreater(charts[0][2], 500)  # 90 days wide
        day, most = busiest_day(SearchAndChartsOnSqlite.crashes, "reverb.dll!Reverb::process",
                                SearchAndChartsOnSqlite.now, 90)
        self.assertEqual(self.browser.evaluate("document.getElementById('daily-summary').textContent.split('.')[0]"),
                         f"5 crashes in the last 90 days, most on {day} ({most})")
        self.screenshot("receiver-group-charts.png")

        self.browser.open(self.url("/product/Reverb"))
        self.assertEqual(self.browser.evaluate("document.getElementById('product-name').textContent"), "Reverb")
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('#top-groups tr.group').length"), 2)
        self.assertEqual(len(self.charts()), 3)
        self.screenshot("receiver-product.png")


if __name__ == "__main__":
    unittest.main()
