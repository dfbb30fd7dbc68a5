# SPDX-License-Identifier: MIT
"""The client against Apache httpd: mod_auth_digest (qop auth, nonce count
checked, nextnonce, stale nonces) and mod_auth_basic."""

import unittest

import servers

DIGEST_USER = ("alice", "wonder-land1")
BASIC_USER = ("bob", "builder")
# 60 characters each: their Base64 form is far longer than a short
# credentials field would hold.
LONG_USER = ("u" + "0123456789abcdefghijklmnopqrstuvwxyz" + "x" * 23,
             "P@ss-" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + "!#$%&*+-.^_~" + "9" * 17)


class ApacheClientTest(servers.ClientTestCase):

    @classmethod
    def setUpClass(cls):
        servers.require_sandbox()
        assert len(LONG_USER[0]) == 60 and len(LONG_USER[1]) == 60
        cls.apache = servers.Apache(digest_users=[DIGEST_USER],
                                    basic_users=[BASIC_USER, LONG_USER]).start()
        cls.servers = [cls.apache]

    @classmethod
    def tearDownClass(cls):
        print(cls.apache.logs())
        cls.apache.cleanup()

    def test_digest_nonce_count_climbs_on_one_connection(self):
        run = self.run_client(self.apache.url("/digest/page.txt"), *DIGEST_USER, count=5)
        self.assertFetched(run, 5)
        # One challenge; then every request answered at once.
        self.assertEqual(run.statuses(), [401] + [200] * 5)
        lines = run.digest_sent()
        self.assertEqual([p["nc"] for p in lines],
                         ["00000001", "00000002", "00000003", "00000004", "00000005"])
        self.assertEqual(len({p["nonce"] for p in lines}), 1)
        self.assertEqual(len({p["cnonce"] for p in lines}), 5)
        self.assertTrue(all(p["qop"] == "auth" and p["uri"] == "/digest/page.txt"
                            for p in lines))
        self.assertResponsesMatch(lines, DIGEST_USER[1])
        # The server's rspauth shows that it computed from the same values.
        infos = run.auth_infos()
        self.assertEqual(len(infos), 5)
        for sent, info in zip(lines, infos):
            self.assertEqual((info["nc"], info["cnonce"]), (sent["nc"], sent["cnonce"]))
            self.assertEqual(info["rspauth"], servers.expected_rspauth(sent, DIGEST_USER[1]))
        self.assertEqual(run.bodies(), ["digest page"] * 5)
        self.assertEqual(run.connections(), 1)

    def test_digest_takes_the_next_nonce(self):
        run = self.run_client(self.apache.url("/next/page.txt"), *DIGEST_USER, count=4)
        self.assertFetched(run, 4)
        self.assertEqual(run.statuses(), [401] + [200] * 4)
        lines = run.digest_sent()
        infos = run.auth_infos()
        self.assertEqual(len(lines), 4)
        for earlier, later in zip(infos, lines[1:]):
            self.assertIn("nextnonce", earlier)
            self.assertEqual(later["nonce"], earlier["nextnonce"])
            self.assertEqual(later["nc"], "00000001")
        self.assertEqual(len({p["nonce"] for p in lines}), 4)
        self.assertResponsesMatch(lines, DIGEST_USER[1])

    def test_digest_answers_a_stale_nonce(self):
        # The nonces live 2 s: after a 3 s pause the server refuses the
        # next nonce as stale, and the new challenge is answered.
        run = self.run_client(self.apache.url("/stale/page.txt"), *DIGEST_USER, count=2,
                              pause=3)
        self.assertFetched(run, 2)
        self.assertEqual(run.statuses(), [401, 200, 401, 200])
        challenges = run.challenges()
        self.assertEqual(len(challenges), 2)
        self.assertNotIn("stale=true", challenges[0].lower())
        self.assertIn("stale=true", challenges[1].lower())
        lines = run.digest_sent()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[2]["nc"], "00000001")
        self.assertNotEqual(lines[2]["nonce"], lines[1]["nonce"])
        self.assertResponsesMatch(lines, DIGEST_USER[1])

    def test_basic(self):
        for user, password in (BASIC_USER, LONG_USER):
            with self.subTest(user=user):
                run = self.run_client(self.apache.url("/basic/page.txt"), user, password,
                                      count=2)
                self.assertFetched(run, 2)
                self.assertEqual(run.statuses(), [401, 200, 200])
                self.assertEqual(run.sent("Authorization"),
                                 ["Authorization: Basic [credentials hidden]"] * 2)
                self.assertEqual(run.bodies(), ["basic page"] * 2)
        access = servers.read_text(self.apache.path("access.log"))
        self.assertIn(f'{LONG_USER[0]} "GET /basic/page.txt HTTP/1.1" 200', access)

    def test_wrong_password_fails(self):
        for area, user in (("digest", DIGEST_USER[0]), ("basic", BASIC_USER[0])):
            with self.subTest(area=area):
                run = self.run_client(self.apache.url(f"/{area}/page.txt"), user, "wrong")
                self.assertNotEqual(run.returncode, 0, str(run))
                self.assertNotIn(200, run.statuses())
                self.assertLessEqual(len(run.statuses()), 4)

    def test_realm_of_49_characters(self):
        run = self.run_client(self.apache.url("/longrealm/page.txt"), *DIGEST_USER, count=3)
        self.assertFetched(run, 3)
        self.assertEqual(run.statuses(), [401] + [200] * 3)
        self.assertIn(f'realm="{servers.LONG_REALM}"', run.challenges()[0])
        lines = run.digest_sent()
        self.assertEqual([p["realm"] for p in lines], [servers.LONG_REALM] * 3)
        self.assertEqual([p["nc"] for p in lines], ["00000001", "00000002", "00000003"])
        self.assertResponsesMatch(lines, DIGEST_USER[1])
        self.assertEqual(run.bodies(), ["longrealm page"] * 3)

    def test_wrong_password_sends_one_answer(self):
        # The refused answer ends the request: the password is tried once,
        # never a second time on the same challenge (a lock-out after three
        # mismatches would otherwise lock the account on one request).
        for area, user, mismatch in (("digest", DIGEST_USER[0], "AH01794"),
                                     ("longrealm", DIGEST_USER[0], "AH01794"),
                                     ("basic", BASIC_USER[0], "Password Mismatch")):
            with self.subTest(area=area):
                received = self.apache.log_size("authorization.log")
                errors = self.apache.log_size("error.log")
                run = self.run_client(self.apache.url(f"/{area}/page.txt"), user, "wrong",
                                      count=3)
                self.assertEqual(run.returncode, 1, str(run))
                self.assertEqual(run.statuses(), [401, 401], str(run))
                self.assertIn("credentials refused", run.lines)
                self.assertEqual(len(run.sent("Authorization")), 1, str(run))
                fields = self.apache.log_lines_since("authorization.log", received, 2)
                self.assertEqual(len(fields), 2, fields)
                self.assertEqual(fields[0], "-")
                self.assertNotEqual(fields[1], "-")
                logged = self.apache.log_since("error.log", errors)
                self.assertEqual(logged.count(mismatch), 1, logged)


if __name__ == "__main__":
    unittest.main(verbosity=2)
