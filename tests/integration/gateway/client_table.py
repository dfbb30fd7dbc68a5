# SPDX-License-Identifier: MIT
"""The table of real clients that every proxy in front of the gateway must
pass: curl --digest (MD5 and SHA-256), python-requests, headless Chromium
and Basic log in; wrong passwords get 401; the backend sees the verified
user; a replayed Authorization is refused; Authentication-Info reaches the
client. Expected digests come from RFC 2617 and RFC 7616 (computed here
with hashlib), never from the library."""

import json
import os
import re
import shutil
import subprocess
import tempfile

import requests
from requests.auth import HTTPDigestAuth

import gateway_env
from gateway_env import DIGEST_USER, MD5_ONLY_USER, REALM, SYSTEM_USER, TIMEOUT, sha256_hex
from harness import auth_params, die_with_parent, rspauth

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM_DIR = os.path.join(HERE, "..", "server_interop")


def curl(*args):
    """curl -v; returns the status lines and the verbose output."""
    done = subprocess.run(["curl", "-sS", "-v", "--max-time", str(TIMEOUT), *args],
                          capture_output=True, text=True, timeout=TIMEOUT + 10,
                          preexec_fn=die_with_parent, check=False)
    statuses = [int(m) for m in re.findall(r"^< HTTP/1\.1 (\d+)", done.stderr, re.M)]
    return statuses, done.stdout, done.stderr


def headers_in(verbose, direction, name):
    return [m.group(1) for m in re.finditer(
        rf"^{direction} {re.escape(name)}: (.*?)\r?$", verbose, re.M | re.I)]


def sha256_rspauth(user, password, sent):
    """RFC 7616 3.5: rspauth with an empty method, SHA-256."""
    ha1 = sha256_hex(f"{user}:{REALM}:{password}")
    ha2 = sha256_hex(f":{sent['uri']}")
    return sha256_hex(f"{ha1}:{sent['nonce']}:{sent['nc']}:{sent['cnonce']}:{sent['qop']}:{ha2}")


def md5_rspauth(user, password, sent):
    return rspauth(user, REALM, password, sent["nonce"], sent["nc"], sent["cnonce"],
                   sent["qop"], sent["uri"])


class ClientTable:
    """Mixed into a GatewayTestCase whose proxy is in front (self.url)."""

    # Whether the proxy hands the client's Authorization on to the backend
    # (nginx and Caddy strip it; lighttpd gives it to every CGI program).
    BACKEND_SEES_AUTHORIZATION = False

    def backend_saw(self, body):
        return json.loads(body)

    # ---- curl ------------------------------------------------------------

    def curl_digest(self, user, path="/page?x=1"):
        return curl("--digest", "-u", ":".join(user), self.url + path)

    def test_curl_digest_logs_in(self):
        """SHA-256 for the user with both HA1s when SHA-256 is offered,
        MD5 otherwise; rspauth of the right algorithm reaches curl."""
        statuses, body, verbose = self.curl_digest(DIGEST_USER)
        self.assertEqual(statuses, [401, 200], verbose)
        sent = auth_params(headers_in(verbose, ">", "Authorization")[-1])
        info = auth_params(headers_in(verbose, "<", "Authentication-Info")[0])
        self.assertEqual((info["qop"], info["nc"], info["cnonce"]),
                         ("auth", sent["nc"], sent["cnonce"]))
        if self.ALGORITHMS == "sha256_md5":
            self.assertEqual(sent["algorithm"], "SHA-256")
            self.assertEqual(info["rspauth"], sha256_rspauth(*DIGEST_USER, sent))
        else:
            self.assertNotIn("algorithm", sent)
            self.assertEqual(info["rspauth"], md5_rspauth(*DIGEST_USER, sent))
        seen = self.backend_saw(body)
        self.assertEqual((seen["user"], seen["scheme"], seen["path"]),
                         ("alice", "Digest", "/page?x=1"))
        if self.BACKEND_SEES_AUTHORIZATION:
            self.assertEqual(seen["authorization"], headers_in(verbose, ">", "Authorization")[-1])
        else:
            self.assertIsNone(seen["authorization"])

    def test_post_with_a_body_logs_in(self):
        """A request body (300 KB) does not disturb the check: the proxy
        keeps it for the backend."""
        body = os.path.join(tempfile.mkdtemp(prefix="post-", dir="/run"), "body")
        self.addCleanup(shutil.rmtree, os.path.dirname(body), True)
        with open(body, "wb") as f:
            f.write(b"a" * 300000)
        statuses, out, verbose = curl("--digest", "-u", ":".join(DIGEST_USER),
                                      "--data-binary", "@" + body, self.url + "/post?x=1")
        self.assertEqual(statuses[-1], 200, verbose + self.proxy.log()[-2000:])
        seen = self.backend_saw(out)
        self.assertEqual((seen["user"], seen["path"]), ("alice", "/post?x=1"))

    def test_curl_md5_only_user_logs_in(self):
        statuses, body, verbose = self.curl_digest(MD5_ONLY_USER)
        self.assertEqual(statuses[-1], 200, verbose)
        sent = auth_params(headers_in(verbose, ">", "Authorization")[-1])
        self.assertNotIn("algorithm", sent)
        info = auth_params(headers_in(verbose, "<", "Authentication-Info")[0])
        self.assertEqual(info["rspauth"], md5_rspauth(*MD5_ONLY_USER, sent))
        self.assertEqual(self.backend_saw(body)["user"], "carol")

    def test_wrong_passwords_refused(self):
        for user in [(DIGEST_USER[0], "wrong"), (MD5_ONLY_USER[0], "wrong"),
                     ("mallory", DIGEST_USER[1])]:
            with self.subTest(user=user):
                statuses, _, verbose = self.curl_digest(user)
                self.assertEqual(statuses[-1], 401, verbose)
                self.assertEqual(headers_in(verbose, "<", "Authentication-Info"), [])
        statuses, _, verbose = curl("-u", f"{SYSTEM_USER[0]}:wrong", self.url + "/")
        self.assertEqual(statuses, [401], verbose)

    def test_no_credentials_get_the_digest_challenge(self):
        statuses, _, verbose = curl(self.url + "/")
        self.assertEqual(statuses, [401])
        challenge = auth_params(headers_in(verbose, "<", "WWW-Authenticate")[0])
        self.assertEqual(challenge["realm"], REALM)
        self.assertEqual(len(challenge["nonce"]), 46)
        self.assertEqual(challenge["qop"], "auth")

    def test_basic_logs_in(self):
        r = requests.get(self.url + "/basic", auth=SYSTEM_USER, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200)
        seen = self.backend_saw(r.text)
        self.assertEqual((seen["user"], seen["scheme"]), ("bob", "Basic"))
        self.assertNotIn("Authentication-Info", r.headers)

    # ---- The backend believes only the proxy -------------------------------

    def test_client_cannot_name_the_user(self):
        """A client's own X-Auth-User, and its own forwarded headers, change
        nothing: the proxy sets them."""
        forged = {"X-Auth-User": "root", "X-Auth-Scheme": "Digest",
                  "X-Original-URI": "/page", "X-Original-Method": "GET",
                  "X-Forwarded-Uri": "/page", "X-Forwarded-Method": "GET"}
        r = requests.get(self.url + "/page", auth=SYSTEM_USER, headers=forged, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200)
        seen = self.backend_saw(r.text)
        self.assertEqual((seen["user"], seen["scheme"]), ("bob", "Basic"))
        r = requests.get(self.url + "/page", headers=forged, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 401)

    # ---- python-requests -------------------------------------------------

    def test_requests_session(self):
        """One session, many requests: one challenge, then climbing nonce
        counts, each answer's rspauth checked."""
        s = requests.Session()
        self.addCleanup(s.close)
        s.auth = HTTPDigestAuth(*DIGEST_USER)
        for i in range(8):
            r = s.get(self.url + f"/r?i={i}", timeout=TIMEOUT)
            self.assertEqual(r.status_code, 200, r.text)
            self.assertEqual(len(r.history), 1 if i == 0 else 0)
            sent = auth_params(r.request.headers["Authorization"])
            self.assertEqual(int(sent["nc"], 16), i + 1)
            info = auth_params(r.headers["Authentication-Info"])
            expected = (sha256_rspauth if sent.get("algorithm") == "SHA-256"
                        else md5_rspauth)(*DIGEST_USER, sent)
            self.assertEqual(info["rspauth"], expected)
            self.assertEqual(self.backend_saw(r.text)["user"], "alice")

    # ---- Replay ----------------------------------------------------------

    def test_replayed_authorization_refused(self):
        s = requests.Session()
        self.addCleanup(s.close)
        s.auth = HTTPDigestAuth(*DIGEST_USER)
        r = s.get(self.url + "/replay", timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200)
        captured = r.request.headers["Authorization"]
        again = requests.get(self.url + "/replay", headers={"Authorization": captured},
                             timeout=TIMEOUT)
        self.assertEqual(again.status_code, 401)
        self.assertNotIn("Authentication-Info", again.headers)
        # The same line for another resource is a faulty request.
        other = requests.get(self.url + "/other", headers={"Authorization": captured},
                             timeout=TIMEOUT)
        self.assertEqual(other.status_code, 400)

    # ---- Chromium --------------------------------------------------------

    def browse(self, user, paths):
        if shutil.which("node") is None or shutil.which("chromium") is None or not os.path.isdir(
                os.path.join(CHROMIUM_DIR, "node_modules", "playwright-core")):
            self.skipTest("node, chromium or playwright-core is missing")
        home = tempfile.mkdtemp(prefix="chromium-home-", dir="/run")
        try:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
            visit = {"baseUrl": self.url, "username": user[0], "password": user[1],
                     "paths": list(paths), "fetches": []}
            done = subprocess.run(["node", os.path.join(CHROMIUM_DIR, "chromium_login.js"),
                                   json.dumps(visit)], cwd=CHROMIUM_DIR, env=env,
                                  capture_output=True, text=True, timeout=150,
                                  preexec_fn=die_with_parent, check=False)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        if done.returncode != 0:
            raise AssertionError(f"chromium_login.js failed:\n{done.stderr[-3000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])["pages"]

    def test_chromium_logs_in(self):
        pages = self.browse(DIGEST_USER, ["/", "/about"])
        self.assertEqual([p["status"] for p in pages], [200, 200], pages)
        for page in pages:
            self.assertEqual(json.loads(page["text"])["user"], "alice")
            info = auth_params(page["authenticationInfo"] or "")
            self.assertEqual(info.get("qop"), "auth", page)
        pages = self.browse((DIGEST_USER[0], "wrong"), ["/"])
        self.assertEqual(pages[0]["status"], 401)
