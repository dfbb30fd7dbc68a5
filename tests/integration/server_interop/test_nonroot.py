# SPDX-License-Identifier: MIT
"""The protected service as a user that is not root, on a device where
nothing created /var/run/httpd at boot and /run is root's: the nonce
directory cannot be created, nonces are per process, and Digest logins
with stock curl still succeed (no outage, no 401 loop)."""

import os
import shutil
import unittest

import interop
from interop import DIGEST_PATH, DIGEST_USER, SYSTEM_USER
from test_curl import basic, curl, digest, response_headers

# nobody:nogroup on Debian; any uid other than 0 will do.
SERVICE_UID = 65534
NONCE_DIR = "/run/httpd"


class NotRootWithoutNonceDirectory(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        interop.require_sandbox()
        if shutil.which("setpriv") is None:
            raise unittest.SkipTest("setpriv (util-linux) is missing")
        interop.write_config("basic_digest")
        interop.write_digest_users([DIGEST_USER])
        interop.write_system_users([SYSTEM_USER])
        # The digest file must be the service user's (mode 0600); /run stays
        # root's, 0755.
        os.chown(DIGEST_PATH, SERVICE_UID, SERVICE_UID)
        shutil.rmtree(NONCE_DIR, ignore_errors=True)
        os.chmod("/run", 0o755)
        cls.server = interop.Server()
        os.chmod(cls.server.dir, 0o755)
        cls.server.start(prefix=("setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_UID}",
                                 "--clear-groups", "--"))
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        trace = cls.server.trace_log()
        cls.server.cleanup()
        if status != 0:
            raise AssertionError(f"the service exited with {status}:\n{trace[-4000:]}")

    def test_digest_logins_succeed(self):
        # Several requests on one connection, then new connections (new
        # challenges): every one gets in.
        transfers, err = curl(*digest(), self.url + "/status", self.url + "/about",
                              self.url + "/status?page=2")
        self.assertEqual([t[0] for t in transfers], [200, 200, 200])
        self.assertEqual(len(response_headers(err, "Authentication-Info")), 3)
        for _ in range(3):
            transfers, _ = curl(*digest(), self.url + "/whoami")
            self.assertEqual(transfers, [(200, 1, "alice (Digest)")])
        self.assertFalse(os.path.exists(NONCE_DIR))

    def test_replays_are_still_refused(self):
        # Per-process nonces keep their counts: a replayed answer is 401.
        transfers, err = curl(*digest(), self.url + "/status")
        self.assertEqual(transfers[0][0], 200)
        sent = interop.auth_params(
            [m for m in err.splitlines() if m.startswith("> Authorization: Digest")][0]
            .split(": ", 1)[1])
        header = ", ".join(f'{k}="{v}"' if k not in ("qop", "nc") else f"{k}={v}"
                           for k, v in sent.items())
        transfers, _ = curl("-H", "Authorization: Digest " + header, self.url + "/status")
        self.assertEqual(transfers[0][0], 401)

    def test_basic_is_unaffected(self):
        transfers, _ = curl(*basic(), self.url + "/whoami")
        self.assertEqual(transfers, [(200, 1, "bob (Basic)")])


if __name__ == "__main__":
    interop.main()
