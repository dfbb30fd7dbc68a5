# SPDX-License-Identifier: MIT
"""An MD5-sess exchange, checked against an independent computation.

None of the servers here offers MD5-sess: Apache httpd 2.4 refuses
"AuthDigestAlgorithm MD5-sess" ("Unsupported algorithm"), lighttpd 1.4
challenges only with MD5 or SHA-256, and squid challenges without an
algorithm (MD5). So a small reference server written here from RFC 2617
challenges with algorithm=MD5-sess and checks every request:

- A1 = MD5(user ":" realm ":" password) ":" nonce ":" cnonce is computed once,
  from the first request that uses a nonce (RFC 2617 section 3.2.2.2), and
  kept for the later requests with that nonce, whose new cnonce enters only
  the request-digest;
- the nonce count of each nonce starts at 00000001 and climbs by one;
- every second response carries a nextnonce (RFC 2617 section 3.2.3), which
  the next request must use, with a new A1;
- every response carries rspauth (RFC 2617 section 3.2.3, the
  request-digest with an empty method over the session A1), which the
  client verifies before it takes a nextnonce up. Under /forged/ the
  rspauth is wrong (a man in the middle's) and under /missing/ absent: the
  forged nextnonce is never taken up.
"""

import http.server
import os
import secrets
import threading
import unittest

import harness
import servers

USER = ("alice", "wonder-land1")
REALM = servers.REALM


class ReferenceDigestServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReferenceHandler)
        self.lock = threading.Lock()
        self.nonces = {}  # nonce -> {"a1": session hash or None, "nc": last count}
        self.opaque = secrets.token_hex(8)
        self.accepted = []  # (nonce, nc, cnonce) of every accepted request
        self.refusals = []

    def new_nonce(self):
        nonce = secrets.token_hex(16)
        self.nonces[nonce] = {"a1": None, "nc": 0}
        return nonce

    def check(self, params, uri):
        """None when the request is right, else why not."""
        ha1 = servers.md5_hex(f"{USER[0]}:{REALM}:{USER[1]}")
        state = self.nonces.get(params.get("nonce"))
        expected = {"username": USER[0], "realm": REALM, "uri": uri, "qop": "auth",
                    "opaque": self.opaque}
        for name, value in expected.items():
            if params.get(name) != value:
                return f"{name} is {params.get(name)!r}, not {value!r}"
        if params.get("algorithm", "").lower() != "md5-sess":
            return f"algorithm is {params.get('algorithm')!r}"
        if state is None:
            return "unknown nonce"
        if int(params["nc"], 16) != state["nc"] + 1:
            return f"nc {params['nc']} after {state['nc']}"
        a1 = state["a1"] or servers.md5_hex(f"{ha1}:{params['nonce']}:{params['cnonce']}")
        if params["response"] != servers.expected_response(params, USER[1], "GET", a1):
            return "wrong response"
        state["a1"] = a1
        state["nc"] += 1
        return None


class ReferenceHandler(harness.QuietHandler):
    def do_GET(self):
        srv = self.server
        header = self.headers.get("Authorization", "")
        with srv.lock:
            if not header.startswith("Digest "):
                challenge = (f'Digest realm="{REALM}", nonce="{srv.new_nonce()}", '
                             f'opaque="{srv.opaque}", algorithm=MD5-sess, qop="auth"')
                self.reply(401, [("WWW-Authenticate", challenge)], b"login\n")
                return
            params = servers.auth_params(header)
            why = srv.check(params, self.path)
            if why is not None:
                srv.refusals.append(why)
                self.reply(403, [], f"refused: {why}\n".encode())
                return
            srv.accepted.append((params["nonce"], params["nc"], params["cnonce"]))
            info = f'qop=auth, nc={params["nc"]}, cnonce="{params["cnonce"]}"'
            a1 = srv.nonces[params["nonce"]]["a1"]
            rspauth = servers.expected_response(params, USER[1], "", a1)
            if self.path.startswith("/forged/"):
                rspauth = rspauth[:-1] + ("0" if rspauth[-1] != "0" else "1")
            if not self.path.startswith("/missing/"):
                info = f'rspauth="{rspauth}", ' + info
            if len(srv.accepted) % 2 == 0:
                info = f'nextnonce="{srv.new_nonce()}", ' + info
        self.reply(200, [("Authentication-Info", info)], b"md5-sess page\n")


class Md5SessTest(servers.ReferenceServerTestCase):
    SERVER = ReferenceDigestServer
    PATH = "/sess/page.txt"

    def test_session_key_and_nonce_counts(self):
        run = self.run_client(self.url, *USER, count=5)
        self.assertEqual(self.server.refusals, [])
        self.assertFetched(run, 5)
        self.assertEqual(run.statuses(), [401] + [200] * 5)
        lines = run.digest_sent()
        self.assertEqual(len(lines), 5)
        # The algorithm is sent back unquoted, as the challenge wrote it.
        self.assertTrue(all('algorithm=MD5-sess,' in line for line in run.sent("Authorization")))
        # Nonce and count: two requests per nonce, then the nextnonce.
        nonces = [p["nonce"] for p in lines]
        self.assertEqual(nonces[0], nonces[1])
        self.assertEqual(nonces[2], nonces[3])
        self.assertEqual(len(set(nonces)), 3)
        self.assertEqual([p["nc"] for p in lines],
                         ["00000001", "00000002", "00000001", "00000002", "00000001"])
        self.assertEqual(len({p["cnonce"] for p in lines}), 5)

        # The same check once more over what the client printed, and the
        # per-request A1 that a stateless server would compute instead does
        # not fit the later request of a nonce.
        ha1 = servers.md5_hex(f"{USER[0]}:{REALM}:{USER[1]}")
        first_cnonce = {}
        for p in lines:
            first_cnonce.setdefault(p["nonce"], p["cnonce"])
            a1 = servers.md5_hex(f"{ha1}:{p['nonce']}:{first_cnonce[p['nonce']]}")
            self.assertEqual(p["response"], servers.expected_response(p, USER[1], "GET", a1))
        per_request = servers.md5_hex(f"{ha1}:{lines[1]['nonce']}:{lines[1]['cnonce']}")
        self.assertNotEqual(lines[1]["response"],
                            servers.expected_response(lines[1], USER[1], "GET", per_request))

    def test_rspauth_missing_or_forged(self):
        # Missing: the responses are taken, no nextnonce is (one nonce, the
        # count climbs).
        self.server.accepted.clear()
        run = self.run_client(self.url.replace("/sess/", "/missing/"), *USER, count=3)
        self.assertFetched(run, 3)
        self.assertEqual([line for line in run.lines if line.startswith("rspauth:")],
                         ["rspauth: absent"] * 3)
        lines = run.digest_sent()
        self.assertEqual(len({p["nonce"] for p in lines}), 1)
        self.assertEqual([p["nc"] for p in lines], ["00000001", "00000002", "00000003"])
        # Forged: the first response already fails its proof; the run stops.
        run = self.run_client(self.url.replace("/sess/", "/forged/"), *USER, count=3)
        self.assertNotEqual(run.returncode, 0, str(run))
        self.assertIn("rspauth: wrong", run.lines)
        self.assertEqual(len(run.digest_sent()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
