# SPDX-License-Identifier: MIT
"""Two origins in one client process: Apache httpd and lighttpd, requests
alternating between them, each origin with its own session handle.

A session that went to the other server and back must go on where it
stood (its nonce, the next count, or the nextnonce taken up), never
restart from its old challenge: Apache checks the nonce count
(AuthDigestNcCheck) and logs a replayed or reused count, and answers it
with a new 401.
"""

import unittest

import servers

USER = ("alice", "wonder-land1")
# What Apache's error log says when a nonce count is not above the last
# one, a one-time nonce comes back, or a client's state is unknown.
APACHE_REPLAY = ("AH01774", "AH01779", "AH10618", "AH10679", "AH01794")
ROUNDS = 4


class TwoOriginsTest(servers.ClientTestCase):

    @classmethod
    def setUpClass(cls):
        servers.require_sandbox()
        cls.apache = servers.Apache(digest_users=[USER]).start()
        cls.lighttpd = servers.Lighttpd(digest_users=[USER]).start()
        cls.servers = [cls.apache, cls.lighttpd]

    @classmethod
    def tearDownClass(cls):
        print(cls.apache.logs())
        cls.apache.cleanup()
        cls.lighttpd.cleanup()

    def alternate(self, apache_path, lighttpd_path):
        urls = [self.apache.url(apache_path), self.lighttpd.url(lighttpd_path)]
        errors = self.apache.log_size("error.log")
        run = self.run_client(urls, *USER, count=ROUNDS)
        self.assertFetched(run, 2 * ROUNDS)
        # One 401 for the first request to each server, none after.
        self.assertEqual(run.statuses(), [401, 200, 401, 200] + [200] * (2 * ROUNDS - 2))
        logged = self.apache.log_since("error.log", errors)
        for code in APACHE_REPLAY:
            self.assertNotIn(code, logged)
        return run.of_url(urls[0]), run.of_url(urls[1])

    def test_nonce_count_of_each_server_climbs(self):
        apache, lighttpd = self.alternate("/digest/page.txt", "/digest/page.txt")
        for run in (apache, lighttpd):
            lines = run.digest_sent()
            self.assertEqual([p["nc"] for p in lines],
                             [f"{n:08x}" for n in range(1, ROUNDS + 1)], run)
            self.assertEqual(len({p["nonce"] for p in lines}), 1, run)
            self.assertResponsesMatch(lines, USER[1])
        self.assertNotEqual(apache.digest_sent()[0]["nonce"], lighttpd.digest_sent()[0]["nonce"])
        self.assertEqual(apache.bodies(), ["digest page"] * ROUNDS)
        self.assertEqual(lighttpd.bodies(), ["digest page"] * ROUNDS)
        # Apache's rspauth of each response is checked and verified.
        self.assertEqual([line for line in apache.lines if line.startswith("rspauth:")],
                         ["rspauth: verified"] * ROUNDS)

    def test_nextnonce_and_another_algorithm(self):
        # Apache sends a nextnonce with every response here, lighttpd
        # answers SHA-256: each handle takes up its own server's nextnonce
        # and keeps its own algorithm.
        apache, lighttpd = self.alternate("/next/page.txt", "/sha256/page.txt")
        lines = apache.digest_sent()
        infos = apache.auth_infos()
        self.assertEqual(len(lines), ROUNDS)
        for earlier, later in zip(infos, lines[1:]):
            self.assertEqual(later["nonce"], earlier["nextnonce"])
            self.assertEqual(later["nc"], "00000001")
        self.assertTrue(all(p.get("algorithm", "MD5").upper() == "MD5" for p in lines), lines)
        self.assertResponsesMatch(lines, USER[1])
        sha = lighttpd.digest_sent()
        self.assertEqual([p["algorithm"] for p in sha], ["SHA-256"] * ROUNDS)
        self.assertEqual([p["nc"] for p in sha], [f"{n:08x}" for n in range(1, ROUNDS + 1)])
        self.assertResponsesMatch(sha, USER[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
