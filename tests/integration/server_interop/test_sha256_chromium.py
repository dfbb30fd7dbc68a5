# SPDX-License-Identifier: MIT
"""Headless Chromium against the service offering SHA-256 (RFC 7616) and
MD5.

Chromium prefers SHA-256. The user with both HA1s signs in with it; the
user without a SHA-256 HA1 is refused that answer, and the MD5-only 401
with stale=TRUE that follows makes Chromium answer MD5 with the same
credentials, without asking again."""

import interop
from interop import DIGEST_USER, MD5_ONLY_USER, auth_params
from test_chromium import ChromiumTestCase


class Sha256AndMd5(ChromiumTestCase, interop.Sha256ServiceTestCase):
    POLICY = "basic_digest"
    QOP = "yes"

    def rspauth_lengths(self, user):
        pages = self.sign_in(user, "Digest")
        return [len(auth_params(p["authenticationInfo"] or "").get("rspauth", "")) for p in pages]

    def test_user_with_both_signs_in_with_sha256(self):
        self.assertEqual(self.rspauth_lengths(DIGEST_USER), [64, 64, 64])

    def test_md5_only_user_signs_in_with_md5(self):
        self.assertEqual(self.rspauth_lengths(MD5_ONLY_USER), [32, 32, 32])

    def test_wrong_password(self):
        for user in [(DIGEST_USER[0], "wrong"), (MD5_ONLY_USER[0], "wrong")]:
            with self.subTest(user=user[0]):
                self.refused(user)


if __name__ == "__main__":
    interop.main()
