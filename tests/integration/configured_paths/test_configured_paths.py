# SPDX-License-Identifier: MIT
"""The library's paths as this build sets them, end to end, inside the
sandbox: the tool, the example service (through the library), the nonce
file, and the texts that name the paths (manual pages, the README written
for installation, the example configuration, the tool's help). Where the
build's paths differ from the defaults, nothing may appear at a default
path and no text may name one."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (CONFIG_PATH, DIGEST_PATH, NONCE_DIR, NONCE_PATH, auth_params,
                     die_with_parent, digest_line, program, require_sandbox, run, stop_process)

# The paths of a build without the settings.
DEFAULTS = {
    "config": "/etc/conf.d/http_auth",
    "digest": "/etc/httpd/digest_auth_passwd",
    "nonces": "/var/run/httpd/nonces",
}
CONFIGURED = {"config": CONFIG_PATH, "digest": DIGEST_PATH, "nonces": NONCE_PATH}
REALM = "paths.example"
USER, PASSWORD = "alice", "rabbit-hole-7"


def moved():
    """The kinds of path this build places elsewhere than the default."""
    return [kind for kind in DEFAULTS if DEFAULTS[kind] != CONFIGURED[kind]]


def roff_text(source):
    """The words of a rendered page without the font changes and the
    zero-width breaks that scdoc puts into paths."""
    return re.sub(r"\\(&|f[BIRP])", "", source)


def tool(*args, password=None):
    env = dict(os.environ, realm=REALM)
    return run([program("HTTP_AUTH_PASSWD"), *args], env=env,
               input=None if password is None else password + "\n")


class ConfiguredPaths(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        for path in (CONFIG_PATH, DIGEST_PATH, NONCE_PATH):
            if os.path.exists(path):
                os.remove(path)

    def test_tool_service_and_nonces_use_the_paths(self):
        # The tool makes the digest password file at the build's path.
        out = tool("create")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(DIGEST_PATH, out.stdout)
        out = tool("change", USER, password=PASSWORD)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(DIGEST_PATH, encoding="ascii") as f:
            lines = f.read().splitlines()
        # user:realm:HA1 (RFC 2617 3.2.2.2), perhaps followed by the SHA-256 field.
        expected = digest_line(USER, REALM, PASSWORD).strip()
        self.assertTrue(any(line == expected or line.startswith(expected + ":")
                            for line in lines), lines)

        # The example configuration, installed as the documentation says.
        os.makedirs(os.path.dirname(CONFIG_PATH), exist_ok=True)
        shutil.copyfile(os.path.join(os.environ["DOC_DIR"], "examples", "http_auth.conf"),
                        CONFIG_PATH)

        work = tempfile.mkdtemp(prefix="paths-", dir="/run")
        access = os.path.join(work, "access.log")
        trace = os.path.join(work, "trace.log")
        with open(access, "w") as out_f, open(trace, "w") as err_f:
            proc = subprocess.Popen([program("PROTECTED_SERVER"), "--port", "0"],
                                    stdout=out_f, stderr=err_f,
                                    env=dict(os.environ, realm=REALM),
                                    preexec_fn=die_with_parent)
        try:
            url = self.wait_for_service(proc, access, trace)
            # The example configuration offers Digest only.
            out = run(["curl", "-sS", "-i", url + "/status"])
            self.assertRegex(out.stdout, r"^HTTP/1\.1 401")
            challenges = re.findall(r"^WWW-Authenticate: (.*?)\r?$", out.stdout, re.M | re.I)
            self.assertTrue(challenges and all(c.startswith("Digest ") for c in challenges),
                            challenges)
            self.assertEqual(auth_params(challenges[0])["realm"], REALM)
            out = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                       "-u", f"{USER}:{PASSWORD}", url + "/whoami"])
            self.assertEqual(out.stdout, "200", out.stderr)
        finally:
            status = stop_process(proc)
        self.assertEqual(status, 0)
        shutil.rmtree(work, ignore_errors=True)

        # The challenge's nonce went to the build's nonce file.
        self.assertTrue(os.path.isdir(NONCE_DIR))
        self.assertTrue(os.path.isfile(NONCE_PATH))
        self.assertGreater(os.path.getsize(NONCE_PATH), 0)
        for kind in moved():
            self.assertFalse(os.path.exists(DEFAULTS[kind]),
                             f"{DEFAULTS[kind]} appeared although the build sets {CONFIGURED[kind]}")

    def wait_for_service(self, proc, access, trace, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(access, encoding="utf-8", errors="replace") as f:
                match = re.search(r"^listening on (127\.0\.0\.1:\d+)$", f.read(), re.M)
            if match:
                return "http://" + match.group(1)
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(trace, encoding="utf-8", errors="replace") as f:
            self.fail("the service did not start:\n" + f.read()[-3000:])

    def test_help_names_the_digest_file(self):
        out = tool("--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(DIGEST_PATH, out.stdout)
        if "digest" in moved():
            self.assertNotIn(DEFAULTS["digest"], out.stdout)

    def assert_text_names_the_paths(self, name, text, kinds):
        for kind in kinds:
            self.assertIn(CONFIGURED[kind], text, f"{name} does not name {CONFIGURED[kind]}")
        for kind in moved():
            self.assertNotIn(DEFAULTS[kind], text, f"{name} names {DEFAULTS[kind]}")

    def test_documents_name_the_paths(self):
        doc = os.environ["DOC_DIR"]
        with open(os.path.join(doc, "README.md"), encoding="utf-8") as f:
            self.assert_text_names_the_paths("README.md", f.read(), DEFAULTS)
        with open(os.path.join(doc, "examples", "http_auth.conf"), encoding="utf-8") as f:
            self.assert_text_names_the_paths("the example configuration", f.read(), ["config"])

    def test_manual_pages_name_the_paths(self):
        man = os.environ["MAN_DIR"]
        if not os.path.isfile(os.path.join(man, "man3", "libhttp_auth.3")):
            self.skipTest("the manual pages are not rendered (scdoc missing)")
        for page, kinds in (("man3/libhttp_auth.3", DEFAULTS),
                            ("man3/http_auth_init_server.3", ["config", "digest"]),
                            ("man1/http-auth-passwd.1", ["digest"])):
            with open(os.path.join(man, page), encoding="utf-8") as f:
                self.assert_text_names_the_paths(page, roff_text(f.read()), kinds)


if __name__ == "__main__":
    require_sandbox()
    unittest.main(verbosity=2)
