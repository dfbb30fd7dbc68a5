# SPDX-License-Identifier: MIT
"""python-requests (Debian python3-requests) HTTPDigestAuth and HTTPBasicAuth
against the protected service."""

import os
import unittest

import requests
from requests.auth import HTTPBasicAuth, HTTPDigestAuth

import interop
from interop import DIGEST_USER, REALM, SYSTEM_USER, auth_params

TIMEOUT = 10


class BothSchemes(interop.ServiceTestCase):
    POLICY = "basic_digest"
    QOP = "yes"

    def session(self, auth):
        s = requests.Session()
        s.auth = auth
        self.addCleanup(s.close)
        return s

    def check_authentication_info(self, response):
        sent = auth_params(response.request.headers["Authorization"])
        info = auth_params(response.headers["Authentication-Info"])
        self.assertEqual(info["qop"], "auth")
        self.assertEqual(info["nc"], sent["nc"])
        self.assertEqual(info["cnonce"], sent["cnonce"])
        user, password = DIGEST_USER
        self.assertEqual(info["rspauth"],
                         interop.rspauth(user, REALM, password, sent["nonce"], sent["nc"],
                                         sent["cnonce"], sent["qop"], sent["uri"]))
        return sent

    def test_digest_session_nonce_count_climbs(self):
        s = self.session(HTTPDigestAuth(*DIGEST_USER))
        paths = ["/status", "/", "/about", "/status?page=2"] * 8
        counts = []
        nonces = set()
        for i, path in enumerate(paths):
            r = s.get(self.url + path, timeout=TIMEOUT)
            self.assertEqual(r.status_code, 200, path)
            # Only the first request meets a challenge; the others reuse it.
            self.assertEqual(len(r.history), 1 if i == 0 else 0, path)
            sent = self.check_authentication_info(r)
            self.assertEqual(sent["uri"], path)
            counts.append(int(sent["nc"], 16))
            nonces.add(sent["nonce"])
        self.assertEqual(counts, list(range(1, len(paths) + 1)))
        self.assertEqual(len(nonces), 1)

    def test_digest_post(self):
        s = self.session(HTTPDigestAuth(*DIGEST_USER))
        r = s.post(self.url + "/submit", data=b"x" * 1000, timeout=TIMEOUT)
        self.assertEqual((r.status_code, r.text), (200, "received 1000 bytes\n"))
        r = s.post(self.url + "/submit", data=b"y" * 10, timeout=TIMEOUT)
        self.assertEqual((r.status_code, r.text), (200, "received 10 bytes\n"))
        self.assertEqual(auth_params(r.request.headers["Authorization"])["nc"], "00000002")

    def test_digest_refused(self):
        for user in [(DIGEST_USER[0], "wrong"), ("mallory", "rabbit1"), SYSTEM_USER]:
            with self.subTest(user=user[0]):
                r = requests.get(self.url + "/status", auth=HTTPDigestAuth(*user),
                                 timeout=TIMEOUT)
                self.assertEqual(r.status_code, 401)
                self.assertNotIn("Authentication-Info", r.headers)

    def test_basic_session(self):
        s = self.session(HTTPBasicAuth(*SYSTEM_USER))
        for path in ["/status", "/", "/about"] * 4:
            r = s.get(self.url + path, timeout=TIMEOUT)
            self.assertEqual(r.status_code, 200, path)
            self.assertEqual(r.history, [])
            self.assertNotIn("Authentication-Info", r.headers)
        self.assertEqual(s.get(self.url + "/status", timeout=TIMEOUT).text,
                         "authenticated with Basic\n")

    def test_basic_refused(self):
        for user in [(SYSTEM_USER[0], "wrong"), (SYSTEM_USER[0], ""), DIGEST_USER,
                     ("root", "")]:
            with self.subTest(user=user[0], password=bool(user[1])):
                r = requests.get(self.url + "/status", auth=HTTPBasicAuth(*user),
                                 timeout=TIMEOUT)
                self.assertEqual(r.status_code, 401)

    def test_digest_uri_must_name_the_requested_resource(self):
        # A response that is correct for /about, sent with a request for
        # /status, must not open /status (RFC 2617, 3.2.2.5).
        user, password = DIGEST_USER
        for uri, target, expected in [("/about", "/status", 400), ("/status", "/status", 200)]:
            with self.subTest(uri=uri, target=target):
                challenge = requests.get(self.url + target, timeout=TIMEOUT)
                nonce = auth_params(challenge.headers["WWW-Authenticate"])["nonce"]
                cnonce = os.urandom(8).hex()
                response = interop.digest_response(user, REALM, password, "GET", uri, nonce,
                                                   "00000001", cnonce)
                header = (f'Digest username="{user}", realm="{REALM}", nonce="{nonce}", '
                          f'uri="{uri}", qop=auth, nc=00000001, cnonce="{cnonce}", '
                          f'response="{response}", algorithm=MD5')
                r = requests.get(self.url + target, headers={"Authorization": header},
                                 timeout=TIMEOUT)
                self.assertEqual(r.status_code, expected)


if __name__ == "__main__":
    interop.main()
