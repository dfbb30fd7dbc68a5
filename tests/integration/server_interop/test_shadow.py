# SPDX-License-Identifier: MIT
"""Basic through stock curl for system accounts whose hash is only in
/etc/shadow (their /etc/passwd field is "x"), as on every current Debian,
Buildroot or Yocto image: yescrypt and SHA-512 hashes log in; locked and
expired accounts do not; a service that may not read /etc/shadow refuses
exactly those accounts and serves everyone else."""

import os
import shutil
import stat
import time
import unittest

import interop
from interop import DIGEST_USER, SYSTEM_USER
from test_curl import basic, curl, digest

SHADOW_PATH = "/etc/shadow"
PASSWORD = "sh4dow pass"
TODAY = int(time.time()) // 86400  # shadow(5) counts days since 1970-01-01 UTC

# name, crypt prefix, field prefix ("!" locks), account expiry day or None
SHADOW_USERS = [
    ("yes_user", "$y$", "", None),
    ("sha_user", "$6$", "", None),
    ("future_user", "$6$", "", TODAY + 30),
    ("locked_user", "$y$", "!", None),
    ("expired_user", "$6$", "", TODAY - 1),
]


def crypt_hash(password, prefix):
    out = interop.run([interop.program("CRYPT_HASH"), prefix], input=password + "\n", timeout=10)
    if out.returncode != 0:
        raise RuntimeError("crypt_hash failed: " + out.stderr)
    return out.stdout.strip()


def write_shadow_accounts(mode):
    """Adds the shadow users to /etc/passwd with the field "x" and writes
    /etc/shadow with their hashes; returns the hashes."""
    interop.write_system_users([SYSTEM_USER])
    hashes = []
    with open(interop.PASSWD_PATH, "a", encoding="ascii") as f:
        for name, _, _, _ in SHADOW_USERS:
            f.write(f"{name}:x:1001:1001::/nonexistent:/usr/sbin/nologin\n")
    lines = []
    for name, prefix, lock, expire in SHADOW_USERS:
        hashed = crypt_hash(PASSWORD, prefix)
        hashes.append(hashed)
        expiry = "" if expire is None else str(expire)
        lines.append(f"{name}:{lock}{hashed}:19000:0:99999:7::{expiry}:\n")
    # A file left unreadable by an earlier case is replaced, not opened:
    # without root's capabilities it could not be.
    if os.path.lexists(SHADOW_PATH):
        os.unlink(SHADOW_PATH)
    fd = os.open(SHADOW_PATH, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write("".join(lines))
    os.chmod(SHADOW_PATH, mode)
    return hashes


def shadow_user(name):
    return (name, PASSWORD)


class ShadowService(interop.ServiceTestCase):
    """The service reads /etc/shadow (it runs as the sandbox's root)."""

    SHADOW_MODE = 0o640

    @classmethod
    def setUpClass(cls):
        interop.require_sandbox()
        interop.write_config(cls.POLICY, cls.QOP)
        interop.write_digest_users([DIGEST_USER])
        cls.hashes = write_shadow_accounts(cls.SHADOW_MODE)
        cls.server = cls.start_server()
        cls.url = cls.server.url

    @classmethod
    def start_server(cls):
        return interop.Server().start()

    @classmethod
    def tearDownClass(cls):
        trace = cls.server.trace_log()
        super().tearDownClass()
        for hashed in cls.hashes:
            if hashed in trace:
                raise AssertionError("a trace line shows a shadow hash")

    def status(self, user):
        transfers, _ = curl(*basic(user), self.url + "/status")
        return transfers[0][0], transfers[0][2]

    def test_yescrypt_and_sha512_accounts_log_in(self):
        for name in ("yes_user", "sha_user", "future_user"):
            with self.subTest(user=name):
                self.assertEqual(self.status(shadow_user(name)), (200, "authenticated with Basic"))

    def test_wrong_password_locked_and_expired_accounts_are_refused(self):
        for user in [("yes_user", "wrong"), ("sha_user", ""), shadow_user("locked_user"),
                     ("locked_user", "!"), shadow_user("expired_user")]:
            with self.subTest(user=user):
                self.assertEqual(self.status(user)[0], 401)

    def test_accounts_with_their_hash_in_passwd_and_digest_users_still_work(self):
        self.assertEqual(self.status(SYSTEM_USER), (200, "authenticated with Basic"))
        transfers, _ = curl(*digest(), self.url + "/status")
        self.assertEqual(transfers, [(200, 1, "authenticated with Digest")])


def setpriv():
    return shutil.which("setpriv")


@unittest.skipUnless(setpriv(), "setpriv (util-linux) is missing")
class ServiceThatMayNotReadShadow(ShadowService):
    """The same service without the capabilities that let root read any
    file, and /etc/shadow of mode 0000: as a web server running as its own
    user sees it."""

    SHADOW_MODE = 0

    @classmethod
    def start_server(cls):
        wrapper = "/run/protected_server_without_dac"
        real = interop.program("PROTECTED_SERVER")
        with open(wrapper, "w", encoding="ascii") as f:
            f.write("#!/bin/sh\nexec setpriv --inh-caps=-all "
                    "--bounding-set=-dac_override,-dac_read_search "
                    f"-- '{real}' \"$@\"\n")
        os.chmod(wrapper, stat.S_IRWXU)
        os.environ["PROTECTED_SERVER"] = wrapper
        try:
            return interop.Server().start()
        finally:
            os.environ["PROTECTED_SERVER"] = real

    def test_yescrypt_and_sha512_accounts_log_in(self):
        # Not here: their hashes cannot be read.
        for name in ("yes_user", "sha_user", "future_user"):
            with self.subTest(user=name):
                self.assertEqual(self.status(shadow_user(name))[0], 401)

    def test_the_file_really_is_unreadable_for_the_service(self):
        status = interop.run(["/bin/sh", "-c", f"exec setpriv --inh-caps=-all "
                              "--bounding-set=-dac_override,-dac_read_search "
                              f"-- cat {SHADOW_PATH}"])
        self.assertNotEqual(status.returncode, 0)
        self.assertIn("Permission denied", status.stderr)


if __name__ == "__main__":
    interop.main()
