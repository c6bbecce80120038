"""Signing in, sessions and roles against the real receiver, with its index in
SQLite and in PostgreSQL (CRASHREPORTER_TEST_DATABASE, which ctest sets):
users made with --add-user sign in on /sign-in and get a session cookie;
pages without a session or the Bearer page token send the browser to sign in,
the API answers 401, and ?token= is not read; sign-out ends the session; a
viewer may not mark a group fixed, a triager may; five failed sign-ins for a
user or from an address answer 429 until their 15 minutes end; the log holds
no password, session id or token."""

import hashlib
import json
import os
import re
import sqlite3
import subprocess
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

    def test_five_failures_for_a_user_or_from_an_address_answer_429_until_their_window_ends(self):
        # Behind a trusted proxy each try names its client (X-Forwarded-For); the cookie is then Secure.
        server = self.receiver({"trustedProxies": ["127.0.0.1"]})
        server.add_user(ADMIN[0], "admin", ADMIN[1])
        server.add_user(TRIAGER[0], "triager", TRIAGER[1])
        form = server.sign_in_form()
        via = lambda address: {"X-Forwarded-For": address}
        # One user, five addresses.
        for i in range(5):
            self.assertEqual(server.sign_in("ada", "a wrong password", form=form, headers=via(f"10.0.0.{i}"))[0], 403)
        status, headers, page = server.sign_in(*ADMIN, form=form, headers=via("10.0.0.99"))
        self.assertEqual(status, 429)
        self.assertTrue(1 <= int(headers["Retry-After"]) <= 900, headers["Retry-After"])
        self.assertIn(b"Too many failed sign-ins", page)
        # Another user from another address is not slowed.
        status, headers, _ = server.sign_in(*TRIAGER, form=form, headers=via("10.0.1.1"))
        self.assertEqual(status, 303)
        self.assertIn("Secure", [part.strip() for part in headers["Set-Cookie"].split(";")])
        # One address, five users (names that exist or not).
        for i in range(5):
            self.assertEqual(server.sign_in(f"guess{i}", "a wrong password", form=form, headers=via("10.0.2.2"))[0],
                             403)
        self.assertEqual(server.sign_in(*TRIAGER, form=form, headers=via("10.0.2.2"))[0], 429)
        self.assertEqual(server.sign_in(*TRIAGER, form=form, headers=via("10.0.2.3"))[0], 303)
        # The failures are counted in the index, by user and by address.
        counted = self.rows(server, "SELECT COUNT(*) FROM sign_in_failures WHERE subject = 'user:ada'")
        self.assertEqual(counted, ["5"])
        self.assertEqual(self.rows(server, "SELECT COUNT(*) FROM sign_in_failures WHERE subject = 'address:10.0.2.2'"),
                         ["5"])
        # When the oldest failures leave the 15 minutes, tries are open again.
        self.shift_failures(server, -15 * 60 * 1000)
        self.assertEqual(server.sign_in(*ADMIN, form=server.sign_in_form(), headers=via("10.0.0.99"))[0], 303)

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
        removed = subprocess.run([rh.RECEIVER, "--config", str(self.server.config_path), "--remove-user", "victor"],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        # Removing a user ends its sessions.
        self.assertEqual(self.server.request("GET", "/", headers=session)[0], 303)
        self.assertEqual(self.server.sign_in(*VIEWER)[0], 403)


class SignInOnSqlite(SignInSuite, unittest.TestCase):
    def index_config(self):
        return {}

    def rows(self, receiver, sql):
        with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
            return [str(row[0]) for row in db.execute(sql)]

    def shift_failures(self, receiver, by_ms):
        with sqlite3.connect(receiver.storage / "index.sqlite3") as db:
            db.execute("UPDATE sign_in_failures SET at_ms = at_ms + ?", (by_ms,))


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


if __name__ == "__main__":
    unittest.main()
