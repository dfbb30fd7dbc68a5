# SPDX-License-Identifier: MIT
"""The read-only-root layout end to end: the example service with the
configuration file, /etc/passwd, /etc/shadow and the digest password file
each a symbolic link into writable storage, as on a device whose root is
read-only. The service starts and both schemes log in with stock curl.

What such a link may lead to (README, "Trusted files"): for the first three
a regular file of root or of the service's user that neither group nor
others may write; for the digest password file any regular file. A file
that another user may write, a FIFO and a directory are refused with a
system-log line naming the path and the reason, never waited on. The
example refuses to run without its configuration, its user list or its
Digest users; an unusable /etc/shadow costs the shadowed accounts Basic
only."""

import os
import shutil
import time
import unittest

import interop
from harness import SyslogCollector
from interop import CONFIG_PATH, DIGEST_PATH, DIGEST_USER, PASSWD_PATH, SYSTEM_USER
from test_curl import basic, curl, digest
from test_shadow import crypt_hash

SHADOW_PATH = "/etc/shadow"
# The writable storage the links of the read-only root point into.
STORE = "/run/rw"
FILES = (CONFIG_PATH, PASSWD_PATH, SHADOW_PATH, DIGEST_PATH)
# An account whose /etc/passwd field is "x": its hash is in /etc/shadow.
SHADOW_USER = ("sam", "sh4dow pass")
# Any uid but root's and the service's (root in the sandbox).
OTHER_UID = 1234

# The sandbox's own accounts, before any test writes the file.
with open(PASSWD_PATH, encoding="ascii") as _f:
    BASE_PASSWD = _f.read()

_log = None


def syslog():
    global _log
    if _log is None:
        _log = SyslogCollector()
    return _log


def stored(path):
    return os.path.join(STORE, os.path.basename(path))


def remove(path):
    """Removes what is at path: a file, a link, a FIFO or a directory."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def write_linked_layout():
    """Writes the four files and moves each into the store, leaving a
    symbolic link at its fixed path."""
    for path in FILES:
        remove(path)
        remove(stored(path))
    interop.write_config("basic_digest")
    interop.write_digest_users([DIGEST_USER])
    with open(PASSWD_PATH, "w", encoding="ascii") as f:
        f.write(BASE_PASSWD + interop.passwd_line(SYSTEM_USER[0], crypt_hash(SYSTEM_USER[1], "$y$")) +
                f"{SHADOW_USER[0]}:x:1001:1001::/nonexistent:/usr/sbin/nologin\n")
    with open(SHADOW_PATH, "w", encoding="ascii") as f:
        f.write(f"{SHADOW_USER[0]}:{crypt_hash(SHADOW_USER[1], '$y$')}:19000:0:99999:7:::\n")
    os.makedirs(STORE, exist_ok=True)
    for path, mode in ((CONFIG_PATH, 0o644), (PASSWD_PATH, 0o644), (SHADOW_PATH, 0o640),
                       (DIGEST_PATH, 0o600)):
        # Another file system: copied, not renamed.
        shutil.copyfile(path, stored(path))
        os.unlink(path)
        os.chmod(stored(path), mode)
        os.symlink(stored(path), path)


def plant(path, what):
    """Replaces the store's file behind the link at path."""
    target = stored(path)
    with open(target, encoding="ascii") as f:
        content = f.read()
    remove(target)
    if what == "fifo":
        os.mkfifo(target, 0o644)
    elif what == "directory":
        os.mkdir(target, 0o755)
    else:
        with open(target, "w", encoding="ascii") as f:
            f.write(content)
        if what == "others may write":
            os.chmod(target, 0o646)
        else:  # "another user's"
            os.chmod(target, 0o644)
            os.chown(target, OTHER_UID, OTHER_UID)


def refusal_line(path, what):
    """The system-log line of the README's table of refusals."""
    if what in ("fifo", "directory"):
        return f"{path} is not a regular file" + ("; not read." if path == CONFIG_PATH else ".")
    if what == "another user's":
        return f"Refusing {path}: it is owned by neither root nor this process's user."
    return f"Refusing {path}: group or others may write it."


def status(url, credentials):
    transfers, _ = curl(*credentials, url + "/status")
    return transfers[0][0], transfers[0][2]


class ReadOnlyRootLayout(interop.ServiceTestCase):
    """Every credential file a link into the store: the service starts,
    both schemes log in, nothing is logged about the files."""

    @classmethod
    def setUpClass(cls):
        interop.require_sandbox()
        syslog().clear()
        write_linked_layout()
        cls.server = interop.Server().start()
        cls.url = cls.server.url

    def test_the_fixed_paths_are_links(self):
        for path in FILES:
            with self.subTest(path=path):
                self.assertTrue(os.path.islink(path))
                self.assertEqual(os.readlink(path), stored(path))

    def test_basic_and_digest_log_in(self):
        self.assertEqual(status(self.url, basic(SHADOW_USER)), (200, "authenticated with Basic"))
        self.assertEqual(status(self.url, basic(SYSTEM_USER)), (200, "authenticated with Basic"))
        self.assertEqual(status(self.url, digest(DIGEST_USER)),
                         (200, "authenticated with Digest"))
        self.assertEqual(status(self.url, basic((SHADOW_USER[0], "wrong")))[0], 401)
        log = syslog().text()
        for path in FILES:
            self.assertNotIn(path, log)


class UntrustedLinkTargets(unittest.TestCase):
    """Each file's link leads to something that must not be used: one
    service start per case."""

    CASES = [(path, what) for path in FILES
             for what in ("others may write", "another user's", "fifo", "directory")]

    @classmethod
    def setUpClass(cls):
        interop.require_sandbox()
        syslog()

    def start(self):
        """The started service, or None when it would not start (within
        the time a FIFO would have held it)."""
        server = interop.Server()
        self.addCleanup(server.cleanup)
        began = time.monotonic()
        try:
            server.start(timeout=10)
        except RuntimeError:
            self.assertLess(time.monotonic() - began, 9, "the service hangs instead of ending")
            return None
        self.addCleanup(server.stop)
        return server

    def test_refused_with_their_log_lines(self):
        for path, what in self.CASES:
            if what == "another user's" and os.geteuid() != 0:
                continue  # a file of another user needs root in the sandbox
            with self.subTest(path=path, what=what):
                write_linked_layout()
                plant(path, what)
                syslog().clear()
                server = self.start()
                log = syslog().text()
                if path == DIGEST_PATH and what in ("others may write", "another user's"):
                    # The digest password file's own rules: any regular file.
                    self.assertIsNotNone(server)
                    self.assertEqual(status(server.url, digest(DIGEST_USER))[0], 200)
                    self.assertNotIn(DIGEST_PATH, syslog().text())
                    continue
                self.assertIn(refusal_line(path, what), log)
                if path == SHADOW_PATH:
                    # Only the shadowed account loses Basic.
                    self.assertIsNotNone(server, log)
                    self.assertEqual(status(server.url, basic(SHADOW_USER))[0], 401)
                    self.assertEqual(status(server.url, basic(SYSTEM_USER))[0], 200)
                    self.assertEqual(status(server.url, digest(DIGEST_USER))[0], 200)
                else:
                    self.assertIsNone(server, f"{path} {what}: the service started")
                remove(stored(path))
        # The store left as a working layout for whatever runs next.
        write_linked_layout()


if __name__ == "__main__":
    interop.main()
