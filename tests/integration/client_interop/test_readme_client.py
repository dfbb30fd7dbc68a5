# SPDX-License-Identifier: MIT
"""The client program of the README (taken from README.md by the build,
compiled as it stands) against Apache httpd: it logs in with Digest and
verifies rspauth, sends a wrong password once, and never answers Basic."""

import subprocess
import unittest

import harness
import servers

USER = ("alice", "wonder-land1")
BASIC_USER = ("bob", "builder")


class ReadmeClientTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        servers.require_sandbox()
        cls.apache = servers.Apache(digest_users=[USER], basic_users=[BASIC_USER]).start()

    @classmethod
    def tearDownClass(cls):
        print(cls.apache.logs())
        cls.apache.cleanup()

    def get(self, path, user, password):
        """Runs the README's program: get URL URI USER PASSWORD."""
        received = self.apache.log_size("authorization.log")
        proc = subprocess.run([harness.program("README_CLIENT"), self.apache.url(path), path,
                               user, password], capture_output=True, text=True, timeout=60,
                              preexec_fn=harness.die_with_parent, check=False)
        print(f"$ get {path} {user}\n{proc.stdout}{proc.stderr}")
        fields = self.apache.log_lines_since("authorization.log", received)
        return proc, fields

    def test_logs_in_and_verifies_rspauth(self):
        for path in ("/digest/page.txt", "/next/page.txt", "/longrealm/page.txt"):
            with self.subTest(path=path):
                proc, fields = self.get(path, *USER)
                self.assertEqual(proc.returncode, 0, proc.stdout + self.apache.logs())
                self.assertEqual(proc.stdout, "fetched (rspauth verified)\n")
                self.assertEqual(len(fields), 2, fields)
                self.assertEqual(fields[0], "-")
                self.assertTrue(fields[1].startswith("Digest "), fields)

    def test_wrong_password_is_sent_once(self):
        proc, fields = self.get("/digest/page.txt", USER[0], "wrong")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "failed (rspauth not verified)\n")
        self.assertEqual(len(fields), 2, fields)
        self.assertEqual(fields[0], "-")
        self.assertTrue(fields[1].startswith("Digest "), fields)

    def test_basic_is_never_answered(self):
        # The program's handle is Digest-only: the password never goes out
        # in Basic.
        proc, fields = self.get("/basic/page.txt", *BASIC_USER)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "failed (rspauth not verified)\n")
        self.assertEqual(fields, ["-"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
