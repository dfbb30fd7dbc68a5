# SPDX-License-Identifier: MIT
"""GNU wget with Digest credentials against the protected service."""

import os
import unittest

import interop
from interop import DIGEST_USER, SYSTEM_USER

# wget's exit status for a server that refused the credentials.
WGET_AUTH_FAILURE = 6


def wget(url, user, *extra):
    # HOME is private so that no ~/.wgetrc or ~/.netrc of the host applies.
    env = dict(os.environ, HOME=interop.tempfile.mkdtemp(dir="/run"))
    return interop.run(["wget", "--no-config", "-nv", "--tries=1", "--timeout=10",
                        "-O", "-", f"--user={user[0]}", f"--password={user[1]}", *extra, url],
                       env=env, timeout=30)


class DigestOnly(interop.ServiceTestCase):
    POLICY = "digest"
    QOP = "yes"

    def test_login(self):
        out = wget(self.url + "/status", DIGEST_USER)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "authenticated with Digest\n")

    def test_several_pages(self):
        out = wget(self.url + "/status", DIGEST_USER, self.url + "/about")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("authenticated with Digest", out.stdout)
        self.assertIn("<h1>About</h1>", out.stdout)

    def test_refused(self):
        for user in [(DIGEST_USER[0], "wrong"), ("mallory", DIGEST_USER[1])]:
            with self.subTest(user=user[0]):
                out = wget(self.url + "/status", user)
                self.assertEqual(out.returncode, WGET_AUTH_FAILURE, out.stderr)
                self.assertEqual(out.stdout, "")


class BothSchemes(interop.ServiceTestCase):
    # wget answers the last challenge of a scheme it knows, not the
    # strongest: offered Digest and then Basic (the library's order), it
    # sends Basic.
    POLICY = "basic_digest"
    QOP = "yes"

    def test_answers_the_basic_challenge(self):
        out = wget(self.url + "/status", SYSTEM_USER)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "authenticated with Basic\n")

    def test_digest_only_user_refused(self):
        out = wget(self.url + "/status", DIGEST_USER)
        self.assertEqual(out.returncode, WGET_AUTH_FAILURE, out.stderr)


if __name__ == "__main__":
    interop.main()
