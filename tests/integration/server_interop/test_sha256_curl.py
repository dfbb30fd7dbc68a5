# SPDX-License-Identifier: MIT
"""curl --digest against the service offering SHA-256 (RFC 7616) and MD5.

curl answers the first Digest challenge, SHA-256. The user without a
SHA-256 HA1 is refused that answer; the 401 then offers MD5 alone with
stale=TRUE, and curl answers it without giving up."""

import re

import interop
from interop import DIGEST_USER, MD5_ONLY_USER, REALM, SYSTEM_USER, auth_params
from test_curl import curl, digest, request_headers, response_headers


def statuses(err):
    return [int(m.group(1)) for m in re.finditer(r"^< HTTP/1\.1 (\d+)", err, re.M)]


class Sha256AndMd5(interop.Sha256ServiceTestCase):
    POLICY = "basic_digest"
    QOP = "yes"

    def test_challenge_fields(self):
        transfers, err = curl(self.url + "/status")
        self.assertEqual(transfers[0][0], 401)
        fields = response_headers(err, "WWW-Authenticate")
        self.assertEqual(len(fields), 3, fields)
        sha, md5 = auth_params(fields[0]), auth_params(fields[1])
        self.assertEqual(sha["algorithm"], "SHA-256")
        self.assertNotIn("algorithm", md5)
        for params in (sha, md5):
            self.assertEqual(params["realm"], REALM)
            self.assertEqual(params["stale"], "FALSE")
            self.assertEqual(params["qop"], "auth")
        self.assertEqual(len(sha["nonce"]), 46)
        self.assertEqual(sha["nonce"], md5["nonce"])
        self.assertEqual(fields[2], f'Basic realm="{REALM}"')

    def test_user_with_both_answers_sha256(self):
        transfers, err = curl(*digest(), self.url + "/status", self.url + "/about")
        self.assertEqual([t[0] for t in transfers], [200, 200])
        sent = auth_params(request_headers(err, "Authorization")[0])
        self.assertEqual(sent["algorithm"], "SHA-256")
        self.assertEqual(len(sent["response"]), 64)
        info = auth_params(response_headers(err, "Authentication-Info")[0])
        user, password = DIGEST_USER
        self.assertEqual(info["rspauth"],
                         interop.sha256_rspauth(user, REALM, password, sent["nonce"], sent["nc"],
                                                sent["cnonce"], sent["qop"], sent["uri"]))

    def test_md5_only_user_falls_back_to_md5(self):
        transfers, err = curl(*digest(MD5_ONLY_USER), self.url + "/status")
        self.assertEqual(transfers, [(200, 1, "authenticated with Digest")])
        self.assertEqual(statuses(err), [401, 401, 200], err)
        sent = [auth_params(v) for v in request_headers(err, "Authorization")]
        self.assertEqual([s.get("algorithm") for s in sent], ["SHA-256", None])
        self.assertEqual(len(sent[1]["response"]), 32)
        # The second 401: MD5 alone, stale, then Basic.
        fields = response_headers(err, "WWW-Authenticate")[3:]
        self.assertEqual(len(fields), 2, fields)
        retry = auth_params(fields[0])
        self.assertEqual(retry["stale"], "TRUE")
        self.assertNotIn("algorithm", retry)
        self.assertEqual(sent[1]["nonce"], retry["nonce"])
        info = auth_params(response_headers(err, "Authentication-Info")[0])
        user, password = MD5_ONLY_USER
        self.assertEqual(info["rspauth"],
                         interop.rspauth(user, REALM, password, sent[1]["nonce"], sent[1]["nc"],
                                         sent[1]["cnonce"], sent[1]["qop"], sent[1]["uri"]))

    def test_wrong_password_and_unknown_user_refused(self):
        # Both get the MD5 retry, as a user without SHA-256 would; the MD5
        # answer is refused as ever.
        for user in [(DIGEST_USER[0], "wrong"), (MD5_ONLY_USER[0], "wrong"),
                     ("mallory", DIGEST_USER[1])]:
            with self.subTest(user=user):
                transfers, err = curl(*digest(user), self.url + "/status")
                self.assertEqual(transfers[0][0], 401)
                self.assertEqual(statuses(err), [401, 401, 401], err)
                self.assertEqual(response_headers(err, "Authentication-Info"), [])
                last = response_headers(err, "WWW-Authenticate")[-3:]
                self.assertEqual(auth_params(last[0])["algorithm"], "SHA-256")
                self.assertEqual(auth_params(last[1])["stale"], "FALSE")

    def test_basic_still_works(self):
        transfers, _ = curl("--basic", "-u", ":".join(SYSTEM_USER), self.url + "/status")
        self.assertEqual(transfers, [(200, 1, "authenticated with Basic")])


if __name__ == "__main__":
    interop.main()
