# SPDX-License-Identifier: MIT
"""python-requests (HTTPDigestAuth) against the service offering SHA-256
(RFC 7616) and MD5.

requests joins the WWW-Authenticate fields into one and reads them as one
parameter list, later values replacing earlier ones: the nonce, stale and
qop of the MD5 field (the same nonce), and algorithm=SHA-256, which only
the first field names. It therefore answers SHA-256. It answers at most
one 401 per request: the user without a SHA-256 HA1 is refused on the
first request of a session, and the MD5-only 401 that refusal brings makes
its next request answer MD5."""

import requests
from requests.auth import HTTPDigestAuth

import interop
from interop import DIGEST_USER, MD5_ONLY_USER, REALM, auth_params


def sent_params(response):
    return auth_params(response.request.headers["Authorization"])


class Sha256AndMd5(interop.Sha256ServiceTestCase):
    POLICY = "basic_digest"
    QOP = "yes"

    def session(self, user):
        s = requests.Session()
        s.auth = HTTPDigestAuth(*user)
        return s

    def test_user_with_both_answers_sha256(self):
        with self.session(DIGEST_USER) as s:
            for path in ("/status", "/about", "/status"):
                r = s.get(self.url + path, timeout=10)
                self.assertEqual(r.status_code, 200, path)
            sent = sent_params(r)
            self.assertEqual(sent["algorithm"], "SHA-256")
            info = auth_params(r.headers["Authentication-Info"])
            user, password = DIGEST_USER
            self.assertEqual(info["rspauth"],
                             interop.sha256_rspauth(user, REALM, password, sent["nonce"],
                                                    sent["nc"], sent["cnonce"], sent["qop"],
                                                    sent["uri"]))

    def test_md5_only_user_gets_in_on_the_next_request(self):
        with self.session(MD5_ONLY_USER) as s:
            first = s.get(self.url + "/status", timeout=10)
            self.assertEqual(first.status_code, 401)
            self.assertEqual(sent_params(first)["algorithm"], "SHA-256")
            retry = auth_params(first.headers["WWW-Authenticate"])
            self.assertEqual(retry["stale"], "TRUE")
            self.assertNotIn("algorithm", retry)
            second = s.get(self.url + "/status", timeout=10)
            self.assertEqual(second.status_code, 200)
            self.assertEqual(second.text, "authenticated with Digest\n")
            self.assertNotIn("algorithm", sent_params(second))
            third = s.get(self.url + "/about", timeout=10)
            self.assertEqual(third.status_code, 200)

    def test_wrong_password_refused(self):
        for user in [(DIGEST_USER[0], "wrong"), (MD5_ONLY_USER[0], "wrong")]:
            with self.subTest(user=user), self.session(user) as s:
                for _ in range(2):
                    self.assertEqual(s.get(self.url + "/status", timeout=10).status_code, 401)


if __name__ == "__main__":
    interop.main()
