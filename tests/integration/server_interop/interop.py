# SPDX-License-Identifier: MIT
"""Shared set-up of the interoperability tests.

Each test script runs inside the sandbox (CTest starts it through
http-auth-sandbox), so /etc and /run are private: the script writes the
library's configuration, its Digest users and its system users, starts the
example protected service on a free loopback port, drives it with a real
client and stops it again.

The paths of the programs come from the environment: PROTECTED_SERVER (or
the service a test class names) and CRYPT_HASH.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

# Also re-exported for the test scripts (interop.<name>, from interop import).
from harness import (CONFIG_PATH, DIGEST_PATH, PASSWD_PATH, auth_params, die_with_parent,
                     digest_line, digest_response, md5_hex, passwd_line, program,
                     require_sandbox, rspauth, run, secret_shown, stop_process)
from harness import write_config as _write_config

REALM = "interop.example"
DIGEST_USER = ("alice", "rabbit1")
# A Digest user whose line has the MD5 HA1 only (no SHA-256 field).
MD5_ONLY_USER = ("carol", "lettuce2")
SYSTEM_USER = ("bob", "builder")


# ---- The library's files ---------------------------------------------------

def write_config(policy, qop="yes", algorithms=None):
    """algorithms: the DIGEST_ALGORITHMS value, or None for no such line."""
    _write_config(policy, qop)
    if algorithms is not None:
        with open(CONFIG_PATH, "a", encoding="ascii") as f:
            f.write(f"DIGEST_ALGORITHMS={algorithms}\n")


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def write_digest_users(users, realm=REALM, sha256_users=()):
    """users: (name, password) pairs; each line is user:realm:HA1 (RFC 2617),
    followed by ":" and the SHA-256 HA1 (RFC 7616) for the names in
    sha256_users."""
    os.makedirs(os.path.dirname(DIGEST_PATH), exist_ok=True)

    def line(u, p):
        text = digest_line(u, realm, p)
        if u in sha256_users:
            text = text[:-1] + ":" + sha256_hex(f"{u}:{realm}:{p}") + "\n"
        return text

    lines = "".join(line(u, p) for u, p in users)
    fd = os.open(DIGEST_PATH, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(lines)


_base_passwd = None


def write_system_users(users, prefix="$y$"):
    """users: (name, password) pairs, added as /etc/passwd lines with a real
    crypt hash to the accounts the sandbox starts with."""
    global _base_passwd
    if _base_passwd is None:
        with open(PASSWD_PATH, encoding="ascii") as f:
            _base_passwd = f.read()
    lines = []
    for name, password in users:
        hashed = run([program("CRYPT_HASH"), prefix], input=password + "\n", timeout=10)
        if hashed.returncode != 0:
            raise RuntimeError("crypt_hash failed: " + hashed.stderr)
        lines.append(passwd_line(name, hashed.stdout.strip()))
    with open(PASSWD_PATH, "w", encoding="ascii") as f:
        f.write(_base_passwd + "".join(lines))


# ---- The service -----------------------------------------------------------

class Server:
    """The example service on a free port of 127.0.0.1, with its access log
    (standard output) and the library's trace lines (standard error) kept in
    files of a private directory. program_variable names the environment
    variable that holds the service's path; the service prints
    "listening on 127.0.0.1:PORT" once it accepts connections."""

    def __init__(self, realm=REALM, program_variable="PROTECTED_SERVER"):
        self.realm = realm
        self.program_variable = program_variable
        self.dir = tempfile.mkdtemp(prefix="interop-", dir="/run")
        self.access_path = os.path.join(self.dir, "access.log")
        self.trace_path = os.path.join(self.dir, "trace.log")
        self.proc = None
        self.url = None

    def start(self, timeout=10, prefix=()):
        """prefix: a command that runs the service (for example setpriv
        with another user)."""
        env = dict(os.environ, realm=self.realm)
        with open(self.access_path, "w") as out, open(self.trace_path, "w") as err:
            self.proc = subprocess.Popen([*prefix, program(self.program_variable), "--port", "0"],
                                         stdout=out, stderr=err, env=env,
                                         preexec_fn=die_with_parent)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(r"^listening on (127\.0\.0\.1:\d+)$", self.access_log(), re.M)
            if match:
                self.url = "http://" + match.group(1)
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the service did not start:\n" + self.trace_log()[-4000:])

    def stop(self, timeout=10):
        """Stops the service; returns its exit status."""
        if self.proc is None:
            return None
        return stop_process(self.proc, timeout)

    def access_log(self):
        with open(self.access_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def trace_log(self):
        with open(self.trace_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ServiceTestCase(unittest.TestCase):
    """Starts one service per test class with the class's policy and users,
    and stops it afterwards. The service must stop cleanly on SIGTERM, and
    its trace lines must show no password."""

    POLICY = "basic_digest"
    QOP = "yes"
    # The DIGEST_ALGORITHMS line (None: none), the Digest users, and those
    # of them whose line carries the SHA-256 HA1.
    DIGEST_ALGORITHMS = None
    DIGEST_USERS = (DIGEST_USER,)
    SHA256_USERS = ()
    # The environment variable that names the service to start.
    SERVICE = "PROTECTED_SERVER"
    server = None

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        write_config(cls.POLICY, cls.QOP, cls.DIGEST_ALGORITHMS)
        write_digest_users(cls.DIGEST_USERS, sha256_users=cls.SHA256_USERS)
        write_system_users([SYSTEM_USER])
        cls.server = Server(program_variable=cls.SERVICE).start()
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        trace = cls.server.trace_log()
        print(f"--- access log of {cls.__name__} ---")
        print(cls.server.access_log()[-3000:])
        cls.server.cleanup()
        if status != 0:
            raise AssertionError(f"the service exited with {status}:\n{trace[-4000:]}")
        for digest_user in cls.DIGEST_USERS:
            secret = secret_shown(trace, digest_user, SYSTEM_USER)
            if secret is not None:
                raise AssertionError(f"a trace line shows the secret {secret!r}")


def sha256_rspauth(user, realm, password, nonce, nc, cnonce, qop, uri):
    """rspauth of a SHA-256 answer (RFC 7616, 3.5)."""
    ha1 = sha256_hex(f"{user}:{realm}:{password}")
    ha2 = sha256_hex(f":{uri}")
    return sha256_hex(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")


class Sha256ServiceTestCase(ServiceTestCase):
    """The service with DIGEST_ALGORITHMS=sha256_md5, the Digest user with
    both HA1s and the one with the MD5 HA1 only."""

    DIGEST_ALGORITHMS = "sha256_md5"
    DIGEST_USERS = (DIGEST_USER, MD5_ONLY_USER)
    SHA256_USERS = (DIGEST_USER[0],)


def main():
    require_sandbox()
    unittest.main(verbosity=2)
