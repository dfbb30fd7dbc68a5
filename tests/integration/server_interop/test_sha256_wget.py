# SPDX-License-Identifier: MIT
"""GNU wget against the service offering SHA-256 (RFC 7616) and MD5.

wget knows MD5 only and answers the last challenge of a scheme it knows:
the MD5 field, which comes last among the Digest challenges. Both users
get in with MD5."""

import interop
from interop import DIGEST_USER, MD5_ONLY_USER
from test_wget import WGET_AUTH_FAILURE, wget


class Sha256AndMd5(interop.Sha256ServiceTestCase):
    POLICY = "digest"
    QOP = "yes"

    def test_both_users_get_in_with_md5(self):
        for user in (DIGEST_USER, MD5_ONLY_USER):
            with self.subTest(user=user[0]):
                out = wget(self.url + "/status", user, self.url + "/about")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("authenticated with Digest", out.stdout)
                self.assertIn("<h1>About</h1>", out.stdout)

    def test_refused(self):
        for user in [(DIGEST_USER[0], "wrong"), (MD5_ONLY_USER[0], "wrong"),
                     ("mallory", DIGEST_USER[1])]:
            with self.subTest(user=user[0]):
                out = wget(self.url + "/status", user)
                self.assertEqual(out.returncode, WGET_AUTH_FAILURE, out.stderr)
                self.assertEqual(out.stdout, "")


if __name__ == "__main__":
    interop.main()
