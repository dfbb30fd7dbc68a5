# SPDX-License-Identifier: MIT
"""userhash (RFC 7616 section 3.4.4), checked against an independent
computation.

None of the Debian servers here asks for userhash, so a small reference
server written here from RFC 7616 does. Each path names the challenges it
sends, in order; every request must

- name the user by its hash, username = H(user ":" realm) in the hex of the
  answer's algorithm, with userhash=true, where the challenge asked for it,
  and by the plain name where it did not;
- carry the request-digest of RFC 7616 section 3.4.1 for its algorithm,
  computed here with hashlib from the password;
- answer the first challenge that the client supports, in the server's
  order, with that challenge's nonce.
"""

import hashlib
import http.server
import secrets
import threading
import unittest

import harness
import servers

USER = ("Mufasa", "Circle of Life")
REALM = "http-auth@example.org"

# path -> the challenges sent, in order: (algorithm, userhash)
AREAS = {
    "/sha256-userhash/": [("SHA-256", True)],
    "/md5-userhash/": [("MD5", True)],
    "/sha512-sess-userhash/": [("SHA-512-256-sess", True)],
    "/sha256-then-md5/": [("SHA-256", True), ("MD5", False)],
    "/md5-then-sha256/": [("MD5", False), ("SHA-256", True)],
    "/unknown-then-sha256/": [("SHA-384", True), ("SHA-256", False)],
}


def hashed(algorithm, text):
    name = algorithm.upper()
    if name.startswith("SHA-512-256"):
        return hashlib.new("sha512_256", text.encode()).hexdigest()
    if name.startswith("SHA-256"):
        return hashlib.sha256(text.encode()).hexdigest()
    return hashlib.md5(text.encode()).hexdigest()


class UserhashServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), UserhashHandler)
        self.lock = threading.Lock()
        self.nonces = {}  # nonce -> (algorithm, userhash, session A1 or None)
        self.refusals = []

    def challenges(self, area):
        out = []
        for algorithm, userhash in AREAS[area]:
            nonce = secrets.token_hex(16)
            self.nonces[nonce] = [algorithm, userhash, None]
            out.append(f'Digest realm="{REALM}", qop="auth", algorithm={algorithm}, '
                       f'nonce="{nonce}"' + (", userhash=true" if userhash else ""))
        return out

    def check(self, params, uri, area):
        """None when the request is right, else why not."""
        state = self.nonces.get(params.get("nonce"))
        if state is None:
            return "unknown nonce"
        algorithm, userhash, session_a1 = state
        first = next(a for a, _ in AREAS[area] if a != "SHA-384")
        if algorithm != first:
            return f"answered {algorithm}, not the first supported {first}"
        if params.get("algorithm") != algorithm:
            return f"algorithm is {params.get('algorithm')!r}"
        user = hashed(algorithm, f"{USER[0]}:{REALM}") if userhash else USER[0]
        if params.get("username") != user:
            return f"username is {params.get('username')!r}, not {user!r}"
        if params.get("userhash") != ("true" if userhash else None):
            return f"userhash is {params.get('userhash')!r}"
        for name, value in {"realm": REALM, "uri": uri, "qop": "auth"}.items():
            if params.get(name) != value:
                return f"{name} is {params.get(name)!r}, not {value!r}"
        ha1 = hashed(algorithm, f"{USER[0]}:{REALM}:{USER[1]}")
        if algorithm.endswith("-sess"):
            session_a1 = session_a1 or hashed(algorithm,
                                              f"{ha1}:{params['nonce']}:{params['cnonce']}")
            ha1 = session_a1
            state[2] = session_a1
        ha2 = hashed(algorithm, f"GET:{uri}")
        want = hashed(algorithm, f"{ha1}:{params['nonce']}:{params['nc']}:{params['cnonce']}:"
                                 f"auth:{ha2}")
        if params.get("response") != want:
            return "wrong response"
        return None


class UserhashHandler(harness.QuietHandler):
    def do_GET(self):
        srv = self.server
        area = self.path[:self.path.rfind("/") + 1]
        header = self.headers.get("Authorization", "")
        with srv.lock:
            if area not in AREAS:
                self.reply(404, [], b"no such area\n")
                return
            if not header.startswith("Digest "):
                self.reply(401, [("WWW-Authenticate", c) for c in srv.challenges(area)],
                           b"login\n")
                return
            why = srv.check(servers.auth_params(header), self.path, area)
            if why is not None:
                srv.refusals.append(why)
                self.reply(403, [], f"refused: {why}\n".encode())
                return
        self.reply(200, [], b"userhash page\n")


class UserhashTest(servers.ReferenceServerTestCase):

    SERVER = UserhashServer
    PATH = ""

    def test_rfc7616_userhash_value(self):
        # RFC 7616 section 3.9.1: the SHA-256 userhash of Mufasa.
        self.assertEqual(hashed("SHA-256", f"{USER[0]}:{REALM}"),
                         "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6")

    def test_areas(self):
        for area, offered in AREAS.items():
            with self.subTest(area=area):
                self.server.refusals.clear()
                run = self.run_client(self.url + area + "page.txt", *USER, count=2)
                self.assertEqual(self.server.refusals, [])
                self.assertFetched(run, 2)
                self.assertEqual(run.statuses(), [401, 200, 200])
                lines = run.digest_sent()
                first = next((a, u) for a, u in offered if a != "SHA-384")
                self.assertEqual([p["algorithm"] for p in lines], [first[0]] * 2)
                self.assertEqual([p["nc"] for p in lines], ["00000001", "00000002"])
                if first[1]:
                    self.assertTrue(all(line.endswith(", userhash=true")
                                        for line in run.sent("Authorization")), run)
                else:
                    self.assertTrue(all(p["username"] == USER[0] and "userhash" not in p
                                        for p in lines), lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
