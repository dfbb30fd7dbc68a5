# SPDX-License-Identifier: MIT
"""Headless Chromium (Debian chromium, driven by playwright-core with
httpCredentials) signing in to the protected service with Digest and with
Basic."""

import json
import os
import shutil
import tempfile
import unittest

import interop
from interop import DIGEST_USER, SYSTEM_USER, auth_params

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node")


def browse(url, user, paths, fetches=()):
    """Runs chromium_login.js; returns its report (pages and fetches)."""
    home = tempfile.mkdtemp(prefix="chromium-home-", dir="/run")
    try:
        # Chromium writes its profile and caches below HOME: keep them private.
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        visit = {"baseUrl": url, "username": user[0], "password": user[1],
                "paths": list(paths), "fetches": list(fetches)}
        out = interop.run([NODE, os.path.join(HERE, "chromium_login.js"), json.dumps(visit)],
                          env=env, timeout=120, cwd=HERE)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if out.returncode != 0:
        raise AssertionError(f"chromium_login.js failed ({out.returncode}):\n{out.stderr[-4000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


class ChromiumTestCase(interop.ServiceTestCase):
    def sign_in(self, user, scheme):
        report = browse(self.url, user, ["/", "/about", "/status"], ["/status", "/", "/status"])
        pages = report["pages"]
        self.assertEqual([p["status"] for p in pages], [200, 200, 200], pages)
        self.assertIn(f"You are signed in with {scheme} authentication.", pages[0]["text"])
        self.assertEqual(pages[2]["text"].strip(), f"authenticated with {scheme}")
        self.assertEqual([f["status"] for f in report["fetches"]], [200, 200, 200],
                         report["fetches"])
        self.assertEqual(report["fetches"][0]["text"], f"authenticated with {scheme}\n")
        return pages

    def refused(self, user):
        report = browse(self.url, user, ["/status"])
        page = report["pages"][0]
        self.assertEqual(page["status"], 401, page)
        self.assertIn("401 Unauthorized", page["text"])


class Digest(ChromiumTestCase):
    # Offered both schemes, the browser must choose Digest: the user is
    # only a Digest user.
    POLICY = "basic_digest"
    QOP = "yes"

    def test_sign_in(self):
        pages = self.sign_in(DIGEST_USER, "Digest")
        for page in pages:
            info = auth_params(page["authenticationInfo"] or "")
            self.assertEqual(info.get("qop"), "auth", page)
            self.assertEqual(len(info.get("rspauth", "")), 32, page)

    def test_wrong_password(self):
        self.refused((DIGEST_USER[0], "wrong"))


class Basic(ChromiumTestCase):
    POLICY = "basic"
    QOP = "yes"

    def test_sign_in(self):
        pages = self.sign_in(SYSTEM_USER, "Basic")
        self.assertTrue(all(p["authenticationInfo"] is None for p in pages), pages)

    def test_wrong_password(self):
        self.refused((SYSTEM_USER[0], "wrong"))


if __name__ == "__main__":
    interop.main()
