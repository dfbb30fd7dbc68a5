# SPDX-License-Identifier: MIT
"""The client through squid, a forward proxy that demands proxy
authentication (Basic with basic_ncsa_auth, Digest with digest_file_auth),
answered with http_auth_client_proxy_auth_req; and requests that need both a
proxy login and an origin-server login (Apache behind the proxy)."""

import unittest

import servers

PROXY_USER = ("carol", "proxy-pass1")
LONG_USER = ("u" + "0123456789abcdefghijklmnopqrstuvwxyz" + "x" * 23,
             "P@ss-" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + "!#$%&*+-.^_~" + "9" * 17)
ORIGIN_USER = ("alice", "wonder-land1")


class SquidClientTest(servers.ClientTestCase):

    @classmethod
    def setUpClass(cls):
        servers.require_sandbox()
        cls.apache = servers.Apache(digest_users=[ORIGIN_USER],
                                    basic_users=[ORIGIN_USER]).start()
        users = [PROXY_USER, LONG_USER]
        cls.basic = servers.Squid(schemes=["basic"], basic_users=users).start()
        cls.digest = servers.Squid(schemes=["digest"], digest_users=users).start()
        # Basic offered first: Digest is still the answer.
        cls.both = servers.Squid(schemes=["basic", "digest"], basic_users=users,
                                 digest_users=users).start()
        cls.servers = [cls.apache, cls.basic, cls.digest, cls.both]

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.cleanup()

    def fetch_through(self, proxy, path, proxy_user, count, **origin):
        return self.run_client(self.apache.url(path), proxy=proxy.url(),
                               proxy_user=proxy_user[0], proxy_password=proxy_user[1],
                               count=count, **origin)

    def test_basic_proxy(self):
        for user in (PROXY_USER, LONG_USER):
            with self.subTest(user=user[0]):
                run = self.fetch_through(self.basic, "/open/page.txt", user, 3)
                self.assertFetched(run, 3)
                self.assertEqual(run.statuses(), [407] + [200] * 3)
                self.assertEqual(run.sent("Proxy-Authorization"),
                                 ["Proxy-Authorization: Basic [credentials hidden]"] * 3)
                self.assertEqual(run.sent("Authorization"), [])
                self.assertEqual(run.bodies(), ["open page"] * 3)
        access = servers.read_text(self.basic.path("access.log"))
        self.assertIn(LONG_USER[0], access)

    def test_digest_proxy(self):
        run = self.fetch_through(self.digest, "/open/page.txt", PROXY_USER, 4)
        self.assertFetched(run, 4)
        self.assertEqual(run.statuses(), [407] + [200] * 4)
        lines = run.digest_sent("Proxy-Authorization")
        self.assertEqual([p["nc"] for p in lines],
                         ["00000001", "00000002", "00000003", "00000004"])
        self.assertEqual(len({p["nonce"] for p in lines}), 1)
        # Through a proxy the request line carries the absolute URI.
        self.assertEqual(lines[0]["uri"], self.apache.url("/open/page.txt"))
        self.assertResponsesMatch(lines, PROXY_USER[1])
        self.assertEqual(run.connections(), 1)

    def test_digest_preferred_when_both_are_offered(self):
        run = self.fetch_through(self.both, "/open/page.txt", PROXY_USER, 2)
        self.assertFetched(run, 2)
        challenge = run.challenges("Proxy-Authenticate")[0]
        self.assertLess(challenge.find("Basic"), challenge.find("Digest"))
        self.assertEqual(len(run.digest_sent("Proxy-Authorization")), 2)
        self.assertEqual(len(run.sent("Proxy-Authorization")), 2)

    def test_proxy_and_origin_logins(self):
        cases = (("digest proxy, digest origin", self.digest, "/digest/page.txt"),
                 ("basic proxy, digest origin", self.basic, "/digest/page.txt"),
                 ("digest proxy, basic origin", self.digest, "/basic/page.txt"))
        for name, proxy, path in cases:
            with self.subTest(name):
                run = self.fetch_through(proxy, path, PROXY_USER, 3, user=ORIGIN_USER[0],
                                         password=ORIGIN_USER[1])
                self.assertFetched(run, 3)
                self.assertEqual(run.statuses(), [407, 401] + [200] * 3)
                proxy_lines = run.sent("Proxy-Authorization")
                origin_lines = run.sent("Authorization")
                self.assertEqual((len(proxy_lines), len(origin_lines)), (4, 3))
                if proxy is self.digest:
                    digest = run.digest_sent("Proxy-Authorization")
                    self.assertEqual([p["nc"] for p in digest],
                                     ["00000001", "00000002", "00000003", "00000004"])
                    self.assertResponsesMatch(digest, PROXY_USER[1])
                if "digest" in path:
                    digest = run.digest_sent("Authorization")
                    self.assertEqual([p["nc"] for p in digest],
                                     ["00000001", "00000002", "00000003"])
                    self.assertResponsesMatch(digest, ORIGIN_USER[1])
                self.assertEqual(run.bodies()[-1], path.split("/")[1] + " page")

    def test_wrong_proxy_password_fails(self):
        for proxy in (self.basic, self.digest):
            with self.subTest(proxy=proxy.settings["schemes"]):
                run = self.fetch_through(proxy, "/open/page.txt", (PROXY_USER[0], "wrong"), 1)
                self.assertNotEqual(run.returncode, 0, str(run))
                self.assertNotIn(200, run.statuses())


if __name__ == "__main__":
    unittest.main(verbosity=2)
