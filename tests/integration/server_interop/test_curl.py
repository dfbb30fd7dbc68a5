# SPDX-License-Identifier: MIT
"""Stock curl (--digest, --basic, --anyauth) against the protected service."""

import base64
import re
import unittest

import interop
from interop import DIGEST_USER, REALM, SYSTEM_USER, auth_params

MARK = "@@transfer"


def curl(*args, timeout=30):
    """Runs curl verbosely; returns (transfers, stderr) where transfers are
    (status, new connections, body) for each URL in order."""
    out = interop.run(["curl", "-sS", "-v", "--max-time", "20",
                       "-w", f"\n{MARK} %{{response_code}} %{{num_connects}}\n", *args],
                      timeout=timeout)
    if out.returncode != 0:
        raise AssertionError(f"curl failed ({out.returncode}): {out.stderr[-2000:]}")
    transfers = []
    body = []
    for line in out.stdout.splitlines():
        if line.startswith(MARK):
            _, code, connects = line.split()
            transfers.append((int(code), int(connects), "\n".join(body).strip()))
            body = []
        else:
            body.append(line)
    return transfers, out.stderr


def response_headers(stderr, name):
    """Values of a response header in curl's verbose output, in order."""
    return [m.group(1).strip() for m in
            re.finditer(rf"^< {name}: (.*)$", stderr, re.M | re.I)]


def request_headers(stderr, name):
    return [m.group(1).strip() for m in
            re.finditer(rf"^> {name}: (.*)$", stderr, re.M | re.I)]


def digest(user=DIGEST_USER):
    return ["--digest", "-u", ":".join(user)]


def basic(user=SYSTEM_USER):
    return ["--basic", "-u", ":".join(user)]


class BothSchemes(interop.ServiceTestCase):
    POLICY = "basic_digest"
    QOP = "yes"

    def test_challenge_fields(self):
        transfers, err = curl(self.url + "/status")
        self.assertEqual(transfers[0][0], 401)
        challenges = response_headers(err, "WWW-Authenticate")
        self.assertEqual(len(challenges), 2, challenges)
        self.assertTrue(challenges[0].startswith("Digest "), challenges)
        params = auth_params(challenges[0])
        self.assertEqual(params["realm"], REALM)
        self.assertEqual(len(params["nonce"]), 46)
        self.assertEqual(params["stale"], "FALSE")
        self.assertEqual(params["qop"], "auth")
        self.assertEqual(challenges[1], f'Basic realm="{REALM}"')

    def test_digest_login_and_authentication_info(self):
        transfers, err = curl(*digest(), self.url + "/status")
        self.assertEqual(transfers, [(200, 1, "authenticated with Digest")])
        sent = auth_params(request_headers(err, "Authorization")[-1])
        info_fields = response_headers(err, "Authentication-Info")
        self.assertEqual(len(info_fields), 1, err)
        info = auth_params(info_fields[0])
        self.assertEqual(info["qop"], "auth")
        self.assertEqual(info["cnonce"], sent["cnonce"])
        self.assertEqual(info["nc"], sent["nc"])
        self.assertNotIn("nextnonce", info)
        user, password = DIGEST_USER
        self.assertEqual(info["rspauth"],
                         interop.rspauth(user, REALM, password, sent["nonce"], sent["nc"],
                                         sent["cnonce"], sent["qop"], sent["uri"]))

    def test_digest_wrong_password(self):
        for user in [(DIGEST_USER[0], "wrong"), ("mallory", DIGEST_USER[1])]:
            with self.subTest(user=user[0]):
                transfers, err = curl(*digest(user), self.url + "/status")
                self.assertEqual(transfers[0][0], 401)
                self.assertEqual(response_headers(err, "Authentication-Info"), [])
                self.assertEqual(auth_params(response_headers(err, "WWW-Authenticate")[-2])
                                 ["stale"], "FALSE")

    def test_digest_several_requests_in_one_connection(self):
        paths = ["/status", "/", "/about", "/status"]
        transfers, err = curl(*digest(), *[self.url + p for p in paths])
        self.assertEqual([t[0] for t in transfers], [200] * len(paths))
        self.assertEqual([t[1] for t in transfers], [1, 0, 0, 0], err)
        self.assertIn("signed in with Digest", transfers[1][2])

    def test_digest_across_connections(self):
        for _ in range(3):
            transfers, _ = curl(*digest(), self.url + "/status")
            self.assertEqual(transfers, [(200, 1, "authenticated with Digest")])

    def test_digest_post(self):
        transfers, err = curl(*digest(), "--data-binary", "hello, service",
                              self.url + "/submit")
        self.assertEqual(transfers, [(200, 1, "received 14 bytes")])
        self.assertIn("POST", err)

    def test_basic_login(self):
        transfers, err = curl(*basic(), self.url + "/status", self.url + "/about")
        self.assertEqual([(t[0], t[1]) for t in transfers], [(200, 1), (200, 0)])
        self.assertEqual(transfers[0][2], "authenticated with Basic")
        self.assertEqual(response_headers(err, "Authentication-Info"), [])

    def test_basic_refused(self):
        for user in [(SYSTEM_USER[0], "wrong"), ("nobody", "x"), (DIGEST_USER[0], DIGEST_USER[1])]:
            with self.subTest(user=user[0]):
                transfers, _ = curl(*basic(user), self.url + "/status")
                self.assertEqual(transfers[0][0], 401)

    def test_whoami_names_the_verified_user(self):
        transfers, _ = curl(*digest(), self.url + "/whoami")
        self.assertEqual(transfers, [(200, 1, "alice (Digest)")])
        transfers, _ = curl(*basic(), self.url + "/whoami")
        self.assertEqual(transfers, [(200, 1, "bob (Basic)")])

    def hand_made_digest(self, uri):
        """A valid Authorization value for GET uri with a fresh nonce."""
        transfers, err = curl(self.url + "/status")
        self.assertEqual(transfers[0][0], 401)
        nonce = auth_params(response_headers(err, "WWW-Authenticate")[0])["nonce"]
        user, password = DIGEST_USER
        response = interop.digest_response(user, REALM, password, "GET", uri, nonce,
                                           "00000001", "c0ffee")
        return (f'Digest username="{user}", realm="{REALM}", nonce="{nonce}", uri="{uri}", '
                f'response="{response}", qop=auth, nc=00000001, cnonce="c0ffee"')

    def test_credentials_only_from_the_leading_scheme(self):
        # Made for /about; with a word or directives in front they open
        # nothing; for another page they are a bad request; as they are,
        # /about once.
        header = self.hand_made_digest("/about")
        for value in ("X " + header, 'username="root", uri="/status", ' + header):
            for path in ("/status", "/about"):
                with self.subTest(value=value[:20], path=path):
                    transfers, _ = curl("-H", "Authorization: " + value, self.url + path)
                    self.assertEqual(transfers[0][0], 401)
        transfers, _ = curl("-H", "Authorization: " + header, self.url + "/status")
        self.assertEqual(transfers[0][0], 400)
        transfers, err = curl("-H", "Authorization: " + header, self.url + "/about")
        self.assertEqual(transfers[0][0], 200)
        self.assertEqual(len(response_headers(err, "Authentication-Info")), 1)

    def test_uri_table(self):
        # The Digest uri against the request target: the exact target, or
        # an absolute http(s) URI with the target's path and query; the
        # query-less form and texts that only hold "://" are bad requests.
        # The service passes the origin-form target, so the host of an
        # absolute uri is not compared (the library does not see Host).
        cases = (
            ("/status", "/status?action=factory_reset", 400),
            ("/", "/?del=1", 400),
            ("http://h", "/?del=1", 400),
            ("x://evil#/status", "/status", 400),
            ("javascript://x/status", "/status", 400),
            ("http://h#/status", "/status", 400),
            ("/status?page=2", "/status?page=2", 200),
            ("http://h?del=1", "/?del=1", 200),
            ("HTTP://Other.Example:80/status?page=2", "/status?page=2", 200),
            ("https://h:8443/about", "/about", 200),
        )
        for uri, path, status in cases:
            with self.subTest(uri=uri, path=path):
                header = self.hand_made_digest(uri)
                transfers, err = curl("-H", "Authorization: " + header, self.url + path)
                self.assertEqual(transfers[0][0], status)
                self.assertEqual(len(response_headers(err, "Authentication-Info")),
                                 1 if status == 200 else 0)

    def test_line_break_in_a_basic_user_name_is_escaped_in_the_trace(self):
        value = "Basic " + base64.b64encode(b"ev\nil:x").decode()
        transfers, _ = curl("-H", "Authorization: " + value, self.url + "/status")
        self.assertEqual(transfers[0][0], 401)
        trace = self.server.trace_log()
        self.assertIn("user_name <ev\\x0ail>", trace)
        self.assertNotIn("ev\nil", trace)

    def test_anyauth_chooses_digest(self):
        transfers, _ = curl("--anyauth", "-u", ":".join(DIGEST_USER), self.url + "/status")
        self.assertEqual(transfers, [(200, 1, "authenticated with Digest")])


class DigestWithoutQop(interop.ServiceTestCase):
    POLICY = "digest"
    QOP = "no"

    def test_rfc2069_login(self):
        transfers, err = curl(*digest(), self.url + "/status", self.url + "/about")
        self.assertEqual([t[0] for t in transfers], [200, 200])
        challenge = response_headers(err, "WWW-Authenticate")[0]
        self.assertNotIn("qop", auth_params(challenge))
        sent = auth_params(request_headers(err, "Authorization")[0])
        self.assertNotIn("qop", sent)
        # Without qop a young nonce earns no Authentication-Info.
        self.assertEqual(response_headers(err, "Authentication-Info"), [])

    def test_basic_not_offered(self):
        transfers, err = curl(*basic(), self.url + "/status")
        self.assertEqual(transfers[0][0], 401)
        challenges = response_headers(err, "WWW-Authenticate")
        self.assertEqual(len(challenges), 1)
        self.assertTrue(challenges[0].startswith("Digest "))


if __name__ == "__main__":
    interop.main()
