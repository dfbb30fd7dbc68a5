# SPDX-License-Identifier: MIT
"""The client against lighttpd mod_auth: Digest (MD5, qop auth) from an
htdigest file, Digest with SHA-256, SHA-512-256 and "SHA-256|MD5" from a
plain file, and Basic from an htpasswd file."""

import unittest

import servers

DIGEST_USER = ("alice", "wonder-land1")
BASIC_USER = ("bob", "builder")
LONG_USER = ("u" + "0123456789abcdefghijklmnopqrstuvwxyz" + "x" * 23,
             "P@ss-" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + "!#$%&*+-.^_~" + "9" * 17)


class LighttpdClientTest(servers.ClientTestCase):

    @classmethod
    def setUpClass(cls):
        servers.require_sandbox()
        cls.lighttpd = servers.Lighttpd(digest_users=[DIGEST_USER],
                                        basic_users=[BASIC_USER, LONG_USER]).start()
        cls.servers = [cls.lighttpd]

    @classmethod
    def tearDownClass(cls):
        cls.lighttpd.cleanup()

    def test_digest_nonce_count_climbs_on_one_connection(self):
        run = self.run_client(self.lighttpd.url("/digest/page.txt"), *DIGEST_USER, count=4)
        self.assertFetched(run, 4)
        self.assertEqual(run.statuses(), [401] + [200] * 4)
        lines = run.digest_sent()
        self.assertEqual([p["nc"] for p in lines],
                         ["00000001", "00000002", "00000003", "00000004"])
        self.assertEqual(len({p["nonce"] for p in lines}), 1)
        self.assertEqual(lines[0]["algorithm"].upper(), "MD5")
        self.assertResponsesMatch(lines, DIGEST_USER[1])
        self.assertEqual(run.bodies(), ["digest page"] * 4)
        self.assertEqual(run.connections(), 1)

    def test_digest_answers_the_sha256_challenge_before_md5(self):
        # lighttpd sends one challenge per algorithm, SHA-256 first; the
        # client answers the first it supports, SHA-256, with its nonce.
        run = self.run_client(self.lighttpd.url("/multi/page.txt"), *DIGEST_USER, count=3)
        self.assertFetched(run, 3)
        self.assertEqual(run.statuses(), [401] + [200] * 3)
        challenge = run.challenges()[0]
        self.assertLess(challenge.find("SHA-256"), challenge.find("MD5"), challenge)
        lines = run.digest_sent()
        self.assertEqual([p["algorithm"] for p in lines], ["SHA-256"] * 3)
        self.assertEqual([p["nc"] for p in lines], ["00000001", "00000002", "00000003"])
        self.assertEqual(len({p["nonce"] for p in lines}), 1)
        # The nonce is that of the SHA-256 challenge.
        offered = [servers.auth_params(part) for part in challenge.split("Digest ")[1:]]
        sha = [p for p in offered if p.get("algorithm", "").upper() == "SHA-256"]
        self.assertEqual(len(sha), 1, offered)
        self.assertEqual(lines[0]["nonce"], sha[0]["nonce"])
        self.assertTrue(all(len(p["response"]) == 64 for p in lines), lines)
        self.assertResponsesMatch(lines, DIGEST_USER[1])
        self.assertTrue(all(" qop=auth," in line for line in run.sent("Authorization")))
        self.assertEqual(run.bodies(), ["multi page"] * 3)

    def test_digest_single_sha_algorithm(self):
        for area, algorithm, body in (("sha256", "SHA-256", "sha256 page"),
                                      ("sha512", "SHA-512-256", "sha512 page")):
            with self.subTest(algorithm=algorithm):
                run = self.run_client(self.lighttpd.url(f"/{area}/page.txt"), *DIGEST_USER,
                                      count=2)
                self.assertFetched(run, 2)
                self.assertEqual(run.statuses(), [401, 200, 200])
                self.assertIn(f"algorithm={algorithm}", run.challenges()[0])
                lines = run.digest_sent()
                self.assertEqual([p["algorithm"] for p in lines], [algorithm] * 2)
                self.assertEqual([p["nc"] for p in lines], ["00000001", "00000002"])
                self.assertResponsesMatch(lines, DIGEST_USER[1])
                self.assertEqual(run.bodies(), [body] * 2)

    def test_basic(self):
        for user, password in (BASIC_USER, LONG_USER):
            with self.subTest(user=user):
                run = self.run_client(self.lighttpd.url("/basic/page.txt"), user, password,
                                      count=2)
                self.assertFetched(run, 2)
                self.assertEqual(run.statuses(), [401, 200, 200])
                self.assertEqual(run.bodies(), ["basic page"] * 2)

    def test_wrong_password_fails(self):
        for area, user in (("digest", DIGEST_USER[0]), ("basic", BASIC_USER[0]),
                           ("sha256", DIGEST_USER[0]), ("multi", DIGEST_USER[0])):
            with self.subTest(area=area):
                run = self.run_client(self.lighttpd.url(f"/{area}/page.txt"), user, "wrong")
                self.assertNotEqual(run.returncode, 0, str(run))
                self.assertNotIn(200, run.statuses())

    def test_wrong_password_sends_one_answer(self):
        # One refused answer ends the request: the access log (whose last
        # field is the Authorization header received) shows the request
        # without credentials and a single one with them. lighttpd writes
        # the log later, so each run's requests carry a query of their own.
        for area, user in (("digest", DIGEST_USER[0]), ("basic", BASIC_USER[0]),
                           ("sha256", DIGEST_USER[0]), ("sha512", DIGEST_USER[0]),
                           ("multi", DIGEST_USER[0])):
            with self.subTest(area=area):
                target = f"/{area}/page.txt?wrong-password"
                run = self.run_client(self.lighttpd.url(target), user, "wrong", count=3)
                self.assertEqual(run.returncode, 1, str(run))
                self.assertEqual(run.statuses(), [401, 401], str(run))
                self.assertIn("credentials refused", run.lines)
                self.assertEqual(len(run.sent("Authorization")), 1, str(run))
                logged = self.lighttpd.log_lines_since("access.log", 0, 2,
                                                       containing=f'"GET {target} HTTP/1.1" ')
                self.assertEqual(len(logged), 2, logged)
                self.assertTrue(all(" 401 " in line for line in logged), logged)
                self.assertTrue(logged[0].endswith(' "-"'), logged)
                self.assertFalse(logged[1].endswith(' "-"'), logged)


if __name__ == "__main__":
    unittest.main(verbosity=2)
