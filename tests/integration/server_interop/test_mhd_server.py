# SPDX-License-Identifier: MIT
"""The libmicrohttpd example (examples/mhd_server) with curl and
python-requests: the challenge lines and the Authentication-Info line
arrive as separate fields (http_auth_walk_header_lines), Digest works for
targets with a query and escapes (the service hands the library the raw
request target, not libmicrohttpd's query-less path), SHA-256 and MD5 with
DIGEST_ALGORITHMS=sha256_md5, Basic, and no request without credentials
gets past the check."""

import base64
import unittest

import requests
from requests.auth import HTTPBasicAuth, HTTPDigestAuth

import interop
from interop import DIGEST_USER, REALM, SYSTEM_USER, auth_params
from request_table import RequestTable, http_client_response
from test_curl import basic, curl, digest, request_headers, response_headers

TIMEOUT = 10
# Targets whose query or escapes libmicrohttpd takes off or decodes.
TARGETS = ("/page", "/page?x=1", "/a%20b?q=%2F&r", "/p?a=%41&b=")


class MhdService(RequestTable, interop.ServiceTestCase):
    SERVICE = "MHD_SERVER"
    POLICY = "basic_digest"
    QOP = "yes"
    ROUTES = ("/", "/page?x=1", "/submit", "/submit?x=1")
    BODY_ROUTES = ("/submit", "/page")

    def session(self, auth):
        s = requests.Session()
        s.auth = auth
        self.addCleanup(s.close)
        return s

    def test_challenge_fields(self):
        transfers, err = curl(self.url + "/page")
        self.assertEqual(transfers[0][0], 401)
        fields = response_headers(err, "WWW-Authenticate")
        self.assertEqual(len(fields), 2, fields)
        params = auth_params(fields[0])
        self.assertTrue(fields[0].startswith("Digest "), fields)
        self.assertEqual((params["realm"], params["stale"], params["qop"]),
                         (REALM, "FALSE", "auth"))
        self.assertEqual(len(params["nonce"]), 46)
        self.assertEqual(fields[1], f'Basic realm="{REALM}"')

    def test_curl_digest_with_the_raw_target(self):
        for target in TARGETS:
            with self.subTest(target=target):
                transfers, err = curl(*digest(), self.url + target)
                self.assertEqual(transfers, [(200, 1, "authenticated with Digest\nuser alice")])
                sent = auth_params(request_headers(err, "Authorization")[-1])
                self.assertEqual(sent["uri"], target)
                info = response_headers(err, "Authentication-Info")
                self.assertEqual(len(info), 1, err)
                got = auth_params(info[0])
                user, password = DIGEST_USER
                self.assertEqual(got["rspauth"],
                                 interop.rspauth(user, REALM, password, sent["nonce"],
                                                 sent["nc"], sent["cnonce"], sent["qop"],
                                                 sent["uri"]))

    def test_requests_digest_session(self):
        s = self.session(HTTPDigestAuth(*DIGEST_USER))
        for i, target in enumerate(TARGETS * 3):
            r = s.get(self.url + target, timeout=TIMEOUT)
            self.assertEqual(r.status_code, 200, target)
            self.assertEqual(len(r.history), 1 if i == 0 else 0)
            sent = auth_params(r.request.headers["Authorization"])
            self.assertEqual(int(sent["nc"], 16), i + 1)
            info = auth_params(r.headers["Authentication-Info"])
            self.assertEqual((info["nc"], info["cnonce"]), (sent["nc"], sent["cnonce"]))
        r = s.post(self.url + "/submit?x=1", data=b"z" * 3000, timeout=TIMEOUT)
        self.assertEqual((r.status_code, r.text), (200, "received 3000 bytes\n"))

    def test_credentials_for_another_target(self):
        # Made for /page?x=1: the query-less /page and another query are
        # other resources.
        s = self.session(HTTPDigestAuth(*DIGEST_USER))
        r = s.get(self.url + "/page?x=1", timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200)
        header = r.request.headers["Authorization"]
        r = requests.get(self.url + "/page?x=2", headers={"Authorization": header},
                         timeout=TIMEOUT)
        self.assertEqual(r.status_code, 400)

    def test_basic(self):
        transfers, err = curl(*basic(), self.url + "/page?x=1")
        self.assertEqual(transfers, [(200, 1, "authenticated with Basic\nuser bob")])
        self.assertEqual(response_headers(err, "Authentication-Info"), [])
        r = requests.get(self.url + "/page", auth=HTTPBasicAuth(SYSTEM_USER[0], "wrong"),
                         timeout=TIMEOUT)
        self.assertEqual(r.status_code, 401)

    def test_methods_after_the_check(self):
        credentials = {"Authorization": "Basic " +
                       base64.b64encode(":".join(SYSTEM_USER).encode()).decode()}
        for method, path, status in (("PUT", "/page", 405), ("GET", "/submit", 405),
                                     ("HEAD", "/page", 200), ("DELETE", "/submit", 405)):
            with self.subTest(method=method, path=path):
                got, _, text = http_client_response(self.url, method, path, None, False,
                                                    credentials)
                self.assertEqual(got, status, text)


class MhdSha256(interop.Sha256ServiceTestCase):
    SERVICE = "MHD_SERVER"
    POLICY = "digest"

    def test_sha256_and_md5_lines(self):
        transfers, err = curl(*digest(), self.url + "/page?x=1")
        self.assertEqual(transfers[-1][0], 200)
        fields = response_headers(err, "WWW-Authenticate")
        self.assertEqual(len(fields), 2, fields)
        self.assertEqual(auth_params(fields[0])["algorithm"], "SHA-256")
        self.assertNotIn("algorithm", auth_params(fields[1]))
        sent = auth_params(request_headers(err, "Authorization")[-1])
        self.assertEqual((sent["algorithm"], sent["uri"]), ("SHA-256", "/page?x=1"))
        info = auth_params(response_headers(err, "Authentication-Info")[0])
        user, password = DIGEST_USER
        self.assertEqual(info["rspauth"],
                         interop.sha256_rspauth(user, REALM, password, sent["nonce"], sent["nc"],
                                                sent["cnonce"], sent["qop"], sent["uri"]))


if __name__ == "__main__":
    interop.main()
