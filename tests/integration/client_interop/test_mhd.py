# SPDX-License-Identifier: MIT
"""The client against libmicrohttpd's own Digest check (MD5 and SHA-256,
qop auth, nonce counts checked, stale=true for a nonce it no longer
knows)."""

import unittest

import servers

USER = ("alice", "wonder-land1")


class MhdClientTest(servers.ClientTestCase):

    @classmethod
    def setUpClass(cls):
        servers.require_sandbox()
        cls.mhd = servers.MhdDigest(user=USER).start()
        cls.servers = [cls.mhd]

    @classmethod
    def tearDownClass(cls):
        cls.mhd.cleanup()

    def received(self, target):
        """The Authorization fields the server logged for target, "-" for
        none."""
        return [line.split(" ", 2)[2] for line in
                self.mhd.log_lines_since("requests.log", 0, containing=f"GET {target} ")]

    def test_digest_logins(self):
        for area, algorithm, digits in (("md5", "MD5", 32), ("sha256", "SHA-256", 64)):
            with self.subTest(algorithm=algorithm):
                run = self.run_client(self.mhd.url(f"/{area}/page.txt"), *USER, count=3)
                self.assertFetched(run, 3)
                self.assertEqual(run.statuses(), [401] + [200] * 3)
                lines = run.digest_sent()
                # Sent back as the challenge wrote it (libmicrohttpd writes
                # lower case).
                offered = servers.auth_params(run.challenges()[0])["algorithm"]
                self.assertEqual(offered.upper(), algorithm)
                self.assertEqual([p["algorithm"] for p in lines], [offered] * 3)
                self.assertEqual([p["nc"] for p in lines], ["00000001", "00000002", "00000003"])
                self.assertEqual(len({p["nonce"] for p in lines}), 1)
                self.assertTrue(all(len(p["response"]) == digits for p in lines))
                self.assertResponsesMatch(lines, USER[1])
                self.assertEqual(run.bodies(), [f"{area} page"] * 3)

    def test_wrong_password_sends_one_answer(self):
        for area in ("md5", "sha256"):
            with self.subTest(area=area):
                # libmicrohttpd logs the path without the query: a page of
                # its own for this run.
                target = f"/{area}/wrong-password.txt"
                run = self.run_client(self.mhd.url(target), USER[0], "wrong", count=3)
                self.assertEqual(run.returncode, 1, str(run))
                self.assertEqual(run.statuses(), [401, 401])
                self.assertIn("credentials refused", run.lines)
                received = self.received(target)
                self.assertEqual(len(received), 2, received)
                self.assertEqual(received[0], "-")
                self.assertTrue(received[1].startswith("Digest "), received)


if __name__ == "__main__":
    unittest.main(verbosity=2)
