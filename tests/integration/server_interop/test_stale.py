# SPDX-License-Identifier: MIT
"""The stale-nonce path with a real client: python-requests HTTPDigestAuth.

A flood of challenges shortens the lifetime of unused nonces (with more
than 1200 live nonces it is 7 seconds) but not that of a nonce in use: a
signed-in session goes on past 7 seconds without a 401. When the nonce
file is removed, the service makes a new table at its next challenge; the
session's next request is then answered 401 with stale=TRUE and goes
through with the fresh nonce, from the credentials the session already
holds."""

import http.client
import os
import time
import unittest
import urllib.parse

import requests
from requests.auth import HTTPDigestAuth

import harness
import interop
from interop import DIGEST_USER, auth_params

CHALLENGES = 1300
SHORT_LIFETIME = 7
TIMEOUT = 10


class StaleNonce(interop.ServiceTestCase):
    POLICY = "digest"
    QOP = "yes"

    def issue_challenges(self, count):
        """count unauthenticated requests on keep-alive connections, each
        answered with a challenge and so a new nonce."""
        host = urllib.parse.urlsplit(self.url).netloc
        conn = http.client.HTTPConnection(host, timeout=TIMEOUT)
        try:
            for _ in range(count):
                conn.request("GET", "/status")
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, 401)
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
        finally:
            conn.close()

    def test_stale_nonce_then_fresh_nonce(self):
        started = time.monotonic()
        self.issue_challenges(CHALLENGES)
        elapsed = time.monotonic() - started
        print(f"{CHALLENGES} challenges in {elapsed:.2f} s")
        # All of them must still be queued when the session logs in.
        self.assertLess(elapsed, SHORT_LIFETIME - 2,
                        f"{CHALLENGES} challenges took {elapsed:.1f} s")

        s = requests.Session()
        s.auth = HTTPDigestAuth(*DIGEST_USER)
        self.addCleanup(s.close)
        first = s.get(self.url + "/status", timeout=TIMEOUT)
        self.assertEqual(first.status_code, 200)
        self.assertEqual(auth_params(first.history[0].headers["WWW-Authenticate"])["stale"],
                         "FALSE")
        old_nonce = auth_params(first.request.headers["Authorization"])["nonce"]
        again = s.get(self.url + "/status", timeout=TIMEOUT)
        self.assertEqual((again.status_code, again.history), (200, []))

        time.sleep(SHORT_LIFETIME + 2)

        # The flood did not shorten the session's nonce.
        later = s.get(self.url + "/status", timeout=TIMEOUT)
        self.assertEqual((later.status_code, later.history), (200, []))

        # A removed nonce file: the next challenge makes a new table (the
        # service looks at most once a second), whose nonces the session's
        # old nonce is not among.
        os.unlink(harness.NONCE_PATH)
        time.sleep(1.5)
        self.issue_challenges(1)

        late = s.get(self.url + "/status", timeout=TIMEOUT)
        self.assertEqual(late.status_code, 200)
        self.assertEqual(len(late.history), 1)
        refused = late.history[0]
        self.assertEqual(refused.status_code, 401)
        self.assertEqual(auth_params(refused.request.headers["Authorization"])["nonce"],
                         old_nonce)
        challenge = auth_params(refused.headers["WWW-Authenticate"])
        self.assertEqual(challenge["stale"], "TRUE")
        sent = auth_params(late.request.headers["Authorization"])
        self.assertEqual(sent["nonce"], challenge["nonce"])
        self.assertNotEqual(sent["nonce"], old_nonce)
        self.assertEqual(sent["nc"], "00000001")

        # The fresh nonce serves the following requests without a challenge.
        for _ in range(3):
            r = s.get(self.url + "/status", timeout=TIMEOUT)
            self.assertEqual((r.status_code, r.history), (200, []))


if __name__ == "__main__":
    interop.main()
