"""Signing in, sessions and roles against the real receiver, with its index in
SQLite and in PostgreSQL (CRASHREPORTER_TEST_DATABASE, which ctest sets):
users made with --add-user sign in on /sign-in and get a session cookie;
pages without a session or the Bearer page token send the browser to sign in,
the API answers 401, and ?token= is not read; sign-out ends the session; a
viewer may not mark a group fixed, a triager may; failed sign-ins count by
user and address (5), by user (50) and by address (50; IPv6 by /64) and past
them answer 429 until their 15 minutes end, except that a browser with the
user's device cookie is never held by the per-user count nor by the
receiver-wide budget (60 failures a minute); a new password ends the user's
sessions; the log holds no password, session id or token."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import sqlite3
import subprocess
import time
import unittest
import urllib.parse
import uuid
import zipfile

import receiver_harness as rh
from test_receiver_postgres import SERVER_URI, psql, with_database

VIEWER = ("victor", "victor's long password")
TRIAGER = ("tessa", "tessa's long password")
ADMIN = ("ada", "ada's long password here")


class SignInSuite:
    """The tests; each database's class says how a receiver's index is made."""

    extra = {}

    def receiver(self, extra=None):
        """A started receiver with a fresh index of this class's database."""
        config = {"processors": 0, **self.index_config(), **(extra or {})}
        receiver = rh.Receiver(extra=config).__enter__()
        self.addCleanup(receiver.__exit__, None, None, None)
        return receiver

    def rows(self, receiver, sql):
        raise NotImplementedError

    def setUp(self):
        self.server = self.receiver()
        for name, password in (VIEWER, TRIAGER):
            self.server.add_user(name, "viewer" if name == VIEWER[0] else "triager", password)
        self.origin = {"Origin": f"http://127.0.0.1:{self.server.port}"}

    def group_id(self):
        """A group made by one upload."""
        body, content_type = rh.form_body(rh.zip_archive([("Host.exe.1.dmp", rh.dump_bytes("windows.dmp"))]))
        self.assertEqual(self.server.upload(body, content_type)[0], 200)
        groups = json.loads(self.server.request("GET", "/api/groups", headers=rh.BEARER)[2])["groups"]
        return groups[0]["id"]

    def assert_log_keeps_no_secret(self, *secrets):
        log = self.server.log()
        for secret in (rh.PAGE_TOKEN, VIEWER[1], TRIAGER[1], *secrets):
            self.assertNotIn(secret, log)
            self.assertNotIn(urllib.parse.quote_plus(secret), log)

    def test_signing_in_gives_an_http_only_lax_session_kept_hashed(self):
        # A page without a session sends the browser to sign in and come back.
        status, headers, _ = self.server.request("GET", "/group/7?page=2")
        self.assertEqual((status, headers["Location"]), (303, "/sign-in?next=%2Fgroup%2F7"))
        form = self.server.sign_in_form("/group/7")
        self.assertEqual(form["next"], "/group/7")
        status, headers, page = self.server.request("GET", "/sign-in?next=%2Fgroup%2F7")
        self.assertIn(b'name="password" type="password"', page)
        self.assertIn("form-action 'self'", headers["Content-Security-Policy"])

        status, headers, _ = self.server.sign_in(*TRIAGER, next_path="/group/7")
        self.assertEqual((status, headers["Location"]), (303, "/group/7"))
        cookie = headers["Set-Cookie"]
        attributes = [part.strip() for part in cookie.split(";")]
        name, session_id = attributes[0].split("=", 1)
        self.assertEqual(name, "crashreporter-session")
        self.assertRegex(session_id, "^[0-9a-f]{64}$")  # 256 bits
        for flag in ("HttpOnly", "SameSite=Lax", "Path=/"):
            self.assertIn(flag, attributes)
        self.assertNotIn("Secure", attributes)  # plain HTTP on loopback, no proxies
        # The index keeps the id's SHA-256, never the id.
        stored = self.rows(self.server, "SELECT id_hash FROM sessions")
        self.assertEqual(stored, [hashlib.sha256(session_id.encode()).hexdigest()])
        session = {"Cookie": f"{name}={session_id}"}

        status, _, page = self.server.request("GET", "/", headers=session)
        self.assertEqual(status, 200)
        self.assertIn(b'<strong id="account-user">tessa</strong>', page)
        self.assertIn(b'<span id="account-role">triager</span>', page)
        self.assertNotIn(b"token", page)
        self.assertEqual(self.server.request("GET", "/api/groups", headers=session)[0], 200)
        self.assert_log_keeps_no_secret(session_id)

    def test_wrong_passwords_and_unknown_names_are_refused_alike(self):
        for name, password in (("tessa", "not tessa's password"), ("nobody", "whatever password"),
                               ("<b>", "whatever password"), ("tessa", "")):
            with self.subTest(name=name):
                status, headers, page = self.server.sign_in(name, password)
                self.assertEqual(status, 403)
                self.assertNotIn("Set-Cookie", headers)
                self.assertIn(b"Wrong user name or password.", page)
        self.assertEqual(self.rows(self.server, "SELECT COUNT(*) FROM sessions"), ["0"])
        self.assert_log_keeps_no_secret("not tessa's password")

    def test_after_sign_in_the_browser_goes_only_to_a_local_path(self):
        cases = [
            ("/group/5?page=2", "/group/5?page=2"),
            ("//evil.example/x", "/"),
            ("/\\evil.example", "/"),
            ("https://evil.example/", "/"),
            ("javascript:alert(1)", "/"),
            ("", "/"),
        ]
        form = self.server.sign_in_form()
        for next_path, location in cases:
            with self.subTest(next_path=next_path):
                status, headers, _ = self.server.sign_in(*VIEWER, form={**form, "next": next_path})
                self.assertEqual((status, headers["Location"]), (303, location))

    def test_sign_in_and_sign_out_take_the_forms_protections(self):
        form = self.server.sign_in_form()
        cases = [
            ("another origin", form, {"Origin": "http://127.0.0.1:1"}, 403),
            ("no anti-forgery value", {"next": "/"}, {}, 403),
            ("a made-up value", {**form, "antiForgery": "0" * 64}, {}, 403),
        ]
        for label, fields, headers, expected in cases:
            with self.subTest(label):
                status, answer_headers, _ = self.server.sign_in(*TRIAGER, form=fields, headers=headers)
                self.assertEqual(status, expected)
                self.assertNotIn("Set-Cookie", answer_headers)

        session = self.server.session(*TRIAGER)
        page = self.server.request("GET", "/", headers=session)[2].decode()
        value = re.search(r'<form id="account"[^>]*>.*?name="antiForgery" value="([0-9a-f]+)"', page).group(1)
        post = lambda fields, headers: self.server.request(
            "POST", "/sign-out", urllib.parse.urlencode(fields).encode(),
            {"Content-Type": "application/x-www-form-urlencoded", **session, **headers})
        self.assertEqual(post({"antiForgery": value}, {"Origin": "http://127.0.0.1:1"})[0], 403)
        self.assertEqual(post({}, self.origin)[0], 403)
        self.assertEqual(self.server.request("GET", "/", headers=session)[0], 200)  # still signed in

        status, headers, _ = post({"antiForgery": value}, self.origin)
        self.assertEqual((status, headers["Location"]), (303, "/sign-in"))
        self.assertIn("Max-Age=0", headers["Set-Cookie"])
        # The session has ended: the same cookie opens nothing.
        self.assertEqual(self.server.request("GET", "/", headers=session)[0], 303)
        self.assertEqual(self.server.request("GET", "/api/groups", headers=session)[0], 401)
        self.assertEqual(self.rows(self.server, "SELECT COUNT(*) FROM sessions"), ["0"])

    def test_pages_and_the_api_take_a_session_or_the_bearer_token_never_the_query(self):
        group = self.group_id()
        cases = [
            ("/", {}, 303), ("/", rh.BEARER, 200),
            (f"/?token={rh.PAGE_TOKEN}", {}, 303),
            (f"/group/{group}", {}, 303), (f"/group/{group}", rh.BEARER, 200),
            ("/api/groups", {}, 401), (f"/api/groups?token={rh.PAGE_TOKEN}", {}, 401), ("/api/groups", rh.BEARER, 200),
            (f"/api/groups/{group}", {"Authorization": "Bearer wrong"}, 401),
            (f"/api/groups/{group}", {"Cookie": "crashreporter-session=" + "0" * 64}, 401),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                status, answer_headers, body = self.server.request("GET", path, headers=headers)
                self.assertEqual(status, expected)
                if expected == 303:
                    self.assertTrue(answer_headers["Location"].startswith("/sign-in?next="))
                if expected == 200:
                    self.assertNotIn(b"token=", body)
        self.assert_log_keeps_no_secret()

    def test_a_viewer_may_not_mark_a_group_fixed_and_a_triager_may(self):
        group = self.group_id()
        for (name, password), expected in ((VIEWER, 403), (TRIAGER, 303)):
            with self.subTest(name):
                session = self.server.session(name, password)
                page = self.server.request("GET", f"/group/{group}", headers=session)[2].decode()
                value = re.search(r'<form id="fixed-form".*?name="antiForgery" value="([0-9a-f]+)"', page,
                                  re.S).group(1)
                status, _, body = self.server.request(
                    "POST", f"/group/{group}/fixed", urllib.parse.urlencode({"version": "1.1",
                                                                             "antiForgery": value}).encode(),
                    {"Content-Type": "application/x-www-form-urlencoded", **self.origin, **session})
                self.assertEqual(status, expected, body)
                fixed = json.loads(self.server.request("GET", f"/api/groups/{group}", headers=rh.BEARER)[2])
                self.assertEqual(fixed["group"]["fixedIn"], "" if expected == 403 else "1.1")
        self.assertIn(f"POST /group/{group}/fixed 303 fixed in 1.1 by tessa", self.server.log())

    def test_failures_count_by_user_and_address_by_user_and_by_address_each_with_its_bar(self):
        # Behind a trusted proxy each try names its client (X-Forwarded-For); the cookie is then Secure.
        server = self.receiver({"trustedProxies": ["127.0.0.1"]})
        server.add_user(ADMIN[0], "admin", ADMIN[1])
        server.add_user(TRIAGER[0], "triager", TRIAGER[1])
        form = server.sign_in_form()
        via = lambda address: {"X-Forwarded-For": address}
        # Five wrong passwords from five addresses no longer lock the user out.
        for i in range(5):
            self.assertEqual(server.sign_in("ada", "a wrong password", form=form, headers=via(f"10.0.0.{i}"))[0], 403)
        status, headers, _ = server.sign_in(*ADMIN, form=form, headers=via("10.0.0.99"))
        self.assertEqual(status, 303)
        self.assertIn("Secure", [part.strip() for part in headers["Set-Cookie"].split(";")])
        # Five from one address lock that user out from that address only.
        for _ in range(4):
            self.assertEqual(server.sign_in("ada", "a wrong password", form=form, headers=via("10.0.0.1"))[0], 403)
        status, headers, page = server.sign_in(*ADMIN, form=form, headers=via("10.0.0.1"))
        self.assertEqual(status, 429)
        self.assertTrue(1 <= int(headers["Retry-After"]) <= 900, headers["Retry-After"])
        self.assertIn(b"Too many failed sign-ins", page)
        self.assertEqual(server.sign_in(*TRIAGER, form=form, headers=via("10.0.0.1"))[0], 303)
        # IPv6 counts by /64: five addresses of one /64 are one address.
        for i in range(5):
            self.assertEqual(server.sign_in("ada", "a wrong password", form=form,
                                            headers=via(f"2001:db8:1:2::{i + 1:x}"))[0], 403)
        self.assertEqual(server.sign_in(*ADMIN, form=form, headers=via("2001:db8:1:2:ffff::9"))[0], 429)
        self.assertEqual(server.sign_in(*ADMIN, form=form, headers=via("2001:db8:1:3::1"))[0], 303)
        self.assertEqual(self.rows(server, "SELECT COUNT(*) FROM sign_in_failures "
                                           "WHERE subject = 'address:2001:db8:1:2::/64'"), ["5"])
        # The failures are counted in the index under each subject.
        self.assertEqual(self.rows(server, "SELECT COUNT(*) FROM sign_in_failures WHERE subject = 'user:ada'"),
                         ["14"])
        self.assertEqual(self.rows(server, "SELECT COUNT(*) FROM sign_in_failures "
                                           "WHERE subject = 'user-address:ada 10.0.0.1'"), ["5"])
        # When the oldest failures leave the 15 minutes, tries are open again.
        self.shift_failures(server, -15 * 60 * 1000)
        self.assertEqual(server.sign_in(*ADMIN, form=server.sign_in_form(), headers=via("10.0.0.1"))[0], 303)

    def test_fifty_failures_hold_a_user_or_an_address_but_never_the_users_own_browser(self):
        server = self.receiver({"trustedProxies": ["127.0.0.1"]})
        server.add_user(ADMIN[0], "admin", ADMIN[1])
        server.add_user(TRIAGER[0], "triager", TRIAGER[1])
        form = server.sign_in_form()
        via = lambda address: {"X-Forwarded-For": address}
        # Ada's browser signs in once and keeps its device cookie; tessa's does too.
        device = device_cookie(server, *ADMIN, via("10.0.9.9"))
        tessa_device = device_cookie(server, *TRIAGER, via("10.0.9.8"))
        # Forty-nine failures from strangers, then the fiftieth: ada is held everywhere else.
        self.add_failures(server, "user:ada", 49)
        self.assertEqual(server.sign_in("ada", "a wrong password", form=form, headers=via("10.0.3.1"))[0], 403)
        cases = [
            ("a fresh address", via("10.0.3.2"), 429),
            ("ada's browser", {**via("10.0.3.3"), "Cookie": device}, 303),
            ("tessa's browser, signing in as ada", {**via("10.0.3.4"), "Cookie": tessa_device}, 429),
            ("a forged cookie", {**via("10.0.3.5"), "Cookie": device.replace("~", "~1", 1)}, 429),
        ]
        for label, headers, expected in cases:
            with self.subTest(label):
                self.assertEqual(server.sign_in(*ADMIN, form=form, headers=headers)[0], expected)
        # Fifty from one address hold it for every name.
        self.add_failures(server, "address:10.0.4.4", 50)
        self.assertEqual(server.sign_in(*TRIAGER, form=form, headers=via("10.0.4.4"))[0], 429)
        self.assertEqual(server.sign_in(*TRIAGER, form=form, headers=via("10.0.4.5"))[0], 303)

    def test_the_users_commands(self):
        listed = subprocess.run([rh.RECEIVER, "--config", str(self.server.config_path), "--list-users"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([line.split("\t")[:2] for line in listed.stdout.splitlines()],
                         [["tessa", "triager"], ["victor", "viewer"]])
        for password, role in (("too short", "viewer"), ("long enough password", "owner")):
            refused = subprocess.run([rh.RECEIVER, "--config", str(self.server.config_path), "--add-user", "bob",
                                      "--role", role], input=password + "\n", capture_output=True, text=True,
                                     timeout=60)
            self.assertEqual(refused.returncode, 2, refused.stderr)
        # The hash is Argon2id (libsodium's string form), never the password.
        self.assertTrue(all(h.startswith("$argon2id$") for h in self.rows(self.server, "SELECT password_hash FROM users")))
        session = self.server.session(*VIEWER)
        # The same password again with another role keeps the sessions; a new password ends them.
        add = lambda password, role: subprocess.run(
            [rh.RECEIVER, "--config", str(self.server.config_path), "--add-user", "victor", "--role", role],
            input=password + "\n", capture_output=True, text=True, timeout=60)
        created = self.rows(self.server, "SELECT created_ms FROM users WHERE name = 'victor'")
        self.assertEqual(add(VIEWER[1], "triager").returncode, 0)
        page = self.server.request("GET", "/", headers=session)[2]
        self.assertIn(b'<span id="account-role">triager</span>', page)
        changed = add("victor's new long password", "viewer")
        self.assertEqual(changed.returncode, 0, changed.stderr)
        self.assertIn("its sessions were ended", changed.stdout)
        self.assertEqual(self.server.request("GET", "/", headers=session)[0], 303)
        self.assertEqual(self.server.sign_in(*VIEWER)[0], 403)
        session = self.server.session("victor", "victor's new long password")
        self.assertEqual(self.rows(self.server, "SELECT created_ms FROM users WHERE name = 'victor'"), created)
        removed = subprocess.run([rh.RECEIVER, "--config", str(self.server.config_path), "--remove-user", "victor"],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        # Removing a user ends its sessions.
        self.assertEqual(self.server.request("GET", "/", headers=session)[0], 303)
        self.assertEqual(self.server.sign_in(*VIEWER)[0], 403)


def device_cookie(server, name, password, headers):
    """Signs in and returns the device cookie the answer sets, as a Cookie header's pair."""
    fields = {**server.sign_in_form(), "user": name, "password": password}
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        connection.request("POST", "/sign-in", urllib.parse.urlencode(fields).encode(),
                           {"Content-Type": "application/x-www-form-urlencoded",
                            "Origin": f"http://127.0.0.1:{server.port}", **headers})
        response = connection.getresponse()
        assert response.status == 303, response.status
        cookies = response.msg.get_all("Set-Cookie")
    finally:
        connection.close()
    device = [cookie for cookie in cookies if cookie.startswith("crashreporter-device=")]
    assert len(device) == 1, cookies
    attributes = [part.strip() for part in device[0].split(";")]
    for flag in ("HttpOnly", "SameSite=Strict", "Path=/sign-in"):
        assert flag in attributes, attributes
    return attributes[0]


class SignInOnSqlite(SignInSuite, unittest.TestCase):
    def index_config(self):
        return {}

    def rows(self, receiver, sql):
        with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
            return [str(row[0]) for row in db.execute(sql)]

    def shift_failures(self, receiver, by_ms):
        with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
            db.execute("UPDATE sign_in_failures SET at_ms = at_ms + ?", (by_ms,))

    def add_failures(self, receiver, subject, count):
        now = int(time.time() * 1000)
        with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
            db.executemany("INSERT INTO sign_in_failures (subject, at_ms) VALUES (?, ?)",
                           [(subject, now - i) for i in range(count)])


class SignInFlood(unittest.TestCase):
    """The receiver-wide limits, kept in one receiver's memory (so on SQLite only)."""

    def test_checks_past_the_queue_answer_503_and_past_sixty_failures_a_minute_429_but_not_for_a_known_browser(self):
        receiver = rh.Receiver(extra={"processors": 0, "trustedProxies": ["127.0.0.1"]}).__enter__()
        self.addCleanup(receiver.__exit__, None, None, None)
        receiver.add_user(ADMIN[0], "admin", ADMIN[1])
        device = device_cookie(receiver, *ADMIN, {"X-Forwarded-For": "10.9.9.9"})
        form = receiver.sign_in_form()
        guess = lambda i: receiver.sign_in(f"guess{i}", "a wrong password", form=form,
                                           headers={"X-Forwarded-For": f"10.8.{i // 200}.{i % 200}"})
        # Thirty at once: two checks run, eight wait, the rest are told to come back.
        with concurrent.futures.ThreadPoolExecutor(30) as pool:
            answers = list(pool.map(guess, range(30)))
        statuses = [status for status, _, _ in answers]
        self.assertEqual(set(statuses), {403, 503}, statuses)
        self.assertGreaterEqual(statuses.count(403), 10)
        for status, headers, _ in answers:
            if status == 503:
                self.assertTrue(int(headers["Retry-After"]) >= 1)
        # Failures from ever new names and addresses, until sixty in the minute.
        failed = statuses.count(403)
        i = 30
        while failed < 60:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                batch = list(pool.map(guess, range(i, i + min(4, 60 - failed))))
            i += len(batch)
            failed += [status for status, _, _ in batch].count(403)
        status, headers, page = guess(1000)
        self.assertEqual(status, 429)
        self.assertTrue(1 <= int(headers["Retry-After"]) <= 60, headers["Retry-After"])
        self.assertEqual(receiver.sign_in(*ADMIN, form=form, headers={"X-Forwarded-For": "10.7.0.1"})[0], 429)
        # Ada's own browser is never refused by the budget.
        self.assertEqual(receiver.sign_in(*ADMIN, form=form, headers={"X-Forwarded-For": "10.7.0.1",
                                                                      "Cookie": device})[0], 303)


@unittest.skipUnless(SERVER_URI, "CRASHREPORTER_TEST_DATABASE is not set (ctest starts a PostgreSQL server and sets it)")
class SignInOnPostgres(SignInSuite, unittest.TestCase):
    def index_config(self):
        name = "signin_" + uuid.uuid4().hex[:16]
        psql(SERVER_URI, f"CREATE DATABASE {name}")
        self.addCleanup(psql, SERVER_URI, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        uri = with_database(SERVER_URI, name)
        self.uris = getattr(self, "uris", {})
        self.pending_uri = uri
        return {"database": uri}

    def receiver(self, extra=None):
        receiver = super().receiver(extra)
        self.uris[receiver.port] = self.pending_uri
        return receiver

    def rows(self, receiver, sql):
        return psql(self.uris[receiver.port], sql)

    def shift_failures(self, receiver, by_ms):
        psql(self.uris[receiver.port], f"UPDATE sign_in_failures SET at_ms = at_ms + ({by_ms})")

    def add_failures(self, receiver, subject, count):
        now = int(time.time() * 1000)
        psql(self.uris[receiver.port], "INSERT INTO sign_in_failures (subject, at_ms) "
                                       f"SELECT '{subject}', {now} - g FROM generate_series(0, {count - 1}) AS g")


if __name__ == "__main__":
    unittest.main()
