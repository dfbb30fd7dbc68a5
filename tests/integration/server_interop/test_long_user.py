# SPDX-License-Identifier: MIT
"""The longest Digest user name (128 characters) and the longest password
(127 bytes) log in to the protected service with stock curl and
python-requests; one character more is refused."""

import unittest

import interop

LONG_USER = ("L" * 127 + "9", "p" * 127)


def curl_status(user, password, url):
    out = interop.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null",
                       "-w", "%{response_code}", "--digest", "-u", f"{user}:{password}", url],
                      timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"curl failed ({out.returncode}): {out.stderr[-2000:]}")
    return int(out.stdout)


class LongestUser(interop.ServiceTestCase):
    POLICY = "digest"
    QOP = "yes"

    @classmethod
    def setUpClass(cls):
        interop.require_sandbox()
        interop.write_config(cls.POLICY, cls.QOP)
        interop.write_digest_users([interop.DIGEST_USER, LONG_USER])
        interop.write_system_users([interop.SYSTEM_USER])
        cls.server = interop.Server().start()
        cls.url = cls.server.url

    def test_curl(self):
        user, password = LONG_USER
        self.assertEqual(curl_status(user, password, self.url + "/status"), 200)
        self.assertEqual(curl_status(user + "x", password, self.url + "/status"), 401)
        self.assertEqual(curl_status(user, password + "x", self.url + "/status"), 401)

    def test_requests(self):
        try:
            import requests
            from requests.auth import HTTPDigestAuth
        except ImportError:
            self.skipTest("python3-requests is missing")
        user, password = LONG_USER
        with requests.Session() as session:
            session.auth = HTTPDigestAuth(user, password)
            for _ in range(3):
                reply = session.get(self.url + "/status", timeout=20)
                self.assertEqual(reply.status_code, 200, reply.text)
                self.assertEqual(reply.text.strip(), "authenticated with Digest")


if __name__ == "__main__":
    interop.main()
