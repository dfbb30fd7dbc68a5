# SPDX-License-Identifier: MIT
"""Basic's account check against pam_unix's: accounts made with useradd,
chpasswd and chage (must change, past the maximum age, in the inactivity
period, inactive, expired, expiring in the future, the boundaries between)
in the sandbox's own /etc/passwd and /etc/shadow. For each, pam_unix
(through pamtester, with a PAM service of the sandbox's own) decides
whether the right password logs in (auth and account management); the
example service, asked by curl with the same password, must decide the
same. Refusals of a right password for ageing are logged with the account
and the reason (README, "Basic and the system accounts")."""

import ctypes
import os
import shutil
import time
import unittest

import interop
from harness import SyslogCollector
from interop import DIGEST_USER, SYSTEM_USER
from test_curl import basic, curl

PAM_SERVICE = "http-auth-check"
PAM_CONFIG = f"/etc/pam.d/{PAM_SERVICE}"
SHADOW_PATH = "/etc/shadow"
PASSWORD = "ageing pw1"
TODAY = int(time.time()) // 86400  # shadow(5): days since 1970-01-01 UTC

# name, chage options, the reason the README words a refusal with (None:
# no ageing refusal line).
ACCOUNTS = [
    ("plain", [], None),
    ("no_ageing", ["-d", "-1"], None),
    ("must_change", ["-d", "0"], "a password change is required"),
    ("changed_in_future", ["-d", str(TODAY + 5), "-M", "30"], None),
    ("max_age_today", ["-d", str(TODAY - 30), "-M", "30"], None),
    ("max_age_passed", ["-d", str(TODAY - 31), "-M", "30"],
     "the password is past its maximum age"),
    ("warned", ["-d", str(TODAY - 25), "-M", "30", "-W", "7"], None),
    ("in_inactivity", ["-d", str(TODAY - 33), "-M", "30", "-I", "5"],
     "the password is past its maximum age"),
    ("inactivity_ends_today", ["-d", str(TODAY - 35), "-M", "30", "-I", "5"],
     "the password is past its maximum age"),
    ("inactive", ["-d", str(TODAY - 100), "-M", "30", "-I", "5"], "the account is inactive"),
    ("future_expiry", ["-E", str(TODAY + 30)], None),
    ("expires_tomorrow", ["-E", str(TODAY + 1)], None),
    ("expires_today", ["-E", str(TODAY)], None),
    ("expired", ["-E", str(TODAY - 1)], None),
]
TOOLS = ("pamtester", "useradd", "chpasswd", "chage", "usermod")


def crypt_hash(password):
    """A yescrypt hash by the system's libcrypt."""
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt_gensalt.restype = ctypes.c_char_p
    libcrypt.crypt.restype = ctypes.c_char_p
    salt = libcrypt.crypt_gensalt(b"$y$", 0, None, 0)
    return libcrypt.crypt(password.encode(), salt).decode()


def tool(*args, stdin=None):
    done = interop.run(list(args), input=stdin, timeout=30)
    if done.returncode != 0:
        raise RuntimeError(f"{args}: {done.stderr}")


def make_accounts():
    """The accounts, made as an administrator makes them, in the sandbox's
    /etc; a PAM service that asks pam_unix alone."""
    interop.write_system_users([SYSTEM_USER])
    with open("/etc/group", "w", encoding="ascii") as f:
        f.write("root:x:0:\n")
    open("/etc/gshadow", "w", encoding="ascii").close()
    fd = os.open(SHADOW_PATH, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o640)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write("root:*:19000:0:99999:7:::\n")
    hashed = crypt_hash(PASSWORD)
    for name, options, _ in ACCOUNTS + [("locked", [], None)]:
        tool("useradd", "-M", "-s", "/usr/sbin/nologin", name)
        tool("chpasswd", "-e", stdin=f"{name}:{hashed}\n")
        if options:
            tool("chage", *options, name)
    tool("usermod", "-L", "locked")
    os.makedirs(os.path.dirname(PAM_CONFIG), exist_ok=True)
    with open(PAM_CONFIG, "w", encoding="ascii") as f:
        f.write("auth required pam_unix.so\naccount required pam_unix.so\n")


def pam_allows(name):
    """pam_unix's decision on the right password: authentication and the
    account check both succeed."""
    auth = interop.run(["pamtester", PAM_SERVICE, name, "authenticate"], input=PASSWORD + "\n",
                       timeout=30)
    account = interop.run(["pamtester", PAM_SERVICE, name, "acct_mgmt"], timeout=30)
    return auth.returncode == 0 and account.returncode == 0, (auth.stderr + account.stderr).strip()


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS),
                     "needs pamtester and the shadow tools (Debian: pamtester passwd)")
class AgeingAsPamUnixDecides(interop.ServiceTestCase):
    POLICY = "basic"

    @classmethod
    def setUpClass(cls):
        interop.require_sandbox()
        cls.log = SyslogCollector()
        interop.write_config(cls.POLICY, cls.QOP)
        interop.write_digest_users([DIGEST_USER])
        make_accounts()
        cls.server = interop.Server().start()
        cls.url = cls.server.url

    def test_the_table_is_what_the_tools_wrote(self):
        with open(SHADOW_PATH, encoding="ascii") as f:
            records = {line.split(":")[0]: line.split(":") for line in f}
        self.assertEqual(records["must_change"][2], "0")
        self.assertEqual(records["no_ageing"][2], "")
        self.assertEqual(records["inactive"][6], "5")
        self.assertEqual(records["expired"][7], str(TODAY - 1))
        self.assertTrue(records["locked"][1].startswith("!"))

    def test_basic_decides_as_pam_unix(self):
        for name, _, reason in ACCOUNTS + [("locked", [], None)]:
            with self.subTest(account=name):
                allowed, pam_said = pam_allows(name)
                transfers, _ = curl(*basic((name, PASSWORD)), self.url + "/status")
                self.assertEqual(transfers[0][0], 200 if allowed else 401,
                                 f"pam_unix: {pam_said!r}")
                if reason is not None:
                    self.assertFalse(allowed, f"pam_unix: {pam_said!r}")
                    self.assertIn(f"Basic login of account {name} refused: {reason}.",
                                  self.log.text())

    def test_a_wrong_password_is_refused_without_an_ageing_line(self):
        self.log.clear()
        for name in ("must_change", "inactive", "plain"):
            with self.subTest(account=name):
                transfers, _ = curl(*basic((name, "wrong")), self.url + "/status")
                self.assertEqual(transfers[0][0], 401)
        self.assertNotIn("Basic login of account", self.log.text())


if __name__ == "__main__":
    interop.main()
