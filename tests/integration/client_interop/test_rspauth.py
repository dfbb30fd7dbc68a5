# SPDX-License-Identifier: MIT
"""The server's proof (rspauth) through the example client, end to end,
against a reference server that computes RFC 2617 and RFC 7616 itself.

Each page is /ALGORITHM/MODE/page.txt. ALGORITHM names the one challenge
sent (algorithm and userhash); every request must carry the
request-digest of RFC 7616 section 3.4.1 for it (with the session A1 of
section 3.4.2 for "-sess", kept per nonce, and username = H(user ":"
realm) for userhash, section 3.4.4), with the nonce count climbing by one
per nonce. A request that is not right gets a new challenge (401), as a
real server answers a wrong password. MODE says what the 200 responses
carry in Authentication-Info:

- right: rspauth of RFC 7616 section 3.5 (RFC 2617 section 3.2.3), the
  digest over ":" uri with the request's nonce, nc, cnonce and qop; every
  second response also a nextnonce, which the next request must use;
- wrong: the rspauth of someone who does not know the password, with a
  nextnonce;
- missing: no rspauth, but a nextnonce the server never issued (what
  anyone on the path can inject);
- replayed: the first response's Authentication-Info again on every later
  response (a right proof, of another request).

Under /long/ one WWW-Authenticate field of more than 4 KiB offers SHA-384
(not answered), SHA-256 and MD5, with nonces and an opaque of 1023
characters: more than the example's display buffer holds.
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
WRONG_PASSWORD = "Circle of Death"

# name -> (algorithm as the challenge writes it, userhash)
ALGORITHMS = {
    "md5": ("MD5", False),
    "md5-sess": ("MD5-sess", False),
    "sha-256": ("SHA-256", False),
    "sha-512-256-sess": ("SHA-512-256-sess", False),
    "sha-256-userhash": ("SHA-256", True),
    "md5-sess-userhash": ("MD5-sess", True),
}
MODES = ("right", "wrong", "missing", "replayed")
LONG_VALUE = 1023


def h(algorithm, text):
    """H of RFC 7616 section 3.3, from hashlib."""
    name = algorithm.upper()
    if name.startswith("SHA-512-256"):
        return hashlib.new("sha512_256", text.encode()).hexdigest()
    if name.startswith("SHA-256"):
        return hashlib.sha256(text.encode()).hexdigest()
    return hashlib.md5(text.encode()).hexdigest()


def kd(algorithm, secret, data):
    """KD(secret, data) = H(concat(secret, ":", data)), RFC 7616 section 3.3."""
    return h(algorithm, f"{secret}:{data}")


class Nonce:
    def __init__(self, algorithm, userhash):
        self.algorithm = algorithm
        self.userhash = userhash
        self.session_a1 = None  # "-sess": H(A1) of the first request
        self.nc = 0


class ReferenceServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReferenceHandler)
        self.lock = threading.Lock()
        self.nonces = {}
        self.opaque = secrets.token_hex(8)
        self.received = []  # (path, Authorization or None) of every request
        self.refusals = []  # why a request that carried credentials was refused
        self.accepted = 0
        self.first_info = {}  # path area -> the first Authentication-Info sent

    def new_nonce(self, algorithm, userhash, length=32):
        nonce = secrets.token_hex(length // 2 + 1)[:length]
        self.nonces[nonce] = Nonce(algorithm, userhash)
        return nonce

    def challenge(self, algorithm, userhash, nonce_length=32, opaque=None):
        nonce = self.new_nonce(algorithm, userhash, nonce_length)
        return (f'Digest realm="{REALM}", qop="auth", algorithm={algorithm}, '
                f'nonce="{nonce}", opaque="{opaque or self.opaque}"'
                + (", userhash=true" if userhash else ""))

    def ha1(self, state, params, password):
        """H(A1) of RFC 7616 section 3.4.2 for the request."""
        ha1 = h(state.algorithm, f"{USER[0]}:{REALM}:{password}")
        if not state.algorithm.lower().endswith("-sess"):
            return ha1
        if state.session_a1 is None or password != USER[1]:
            return h(state.algorithm, f"{ha1}:{params['nonce']}:{params['cnonce']}")
        return state.session_a1

    def check(self, params, uri, opaque):
        """The nonce state when the request is right, else why not."""
        state = self.nonces.get(params.get("nonce"))
        if state is None:
            return None, "unknown nonce"
        user = h(state.algorithm, f"{USER[0]}:{REALM}") if state.userhash else USER[0]
        expected = {"username": user, "realm": REALM, "uri": uri, "qop": "auth",
                    "opaque": opaque, "algorithm": state.algorithm,
                    "userhash": "true" if state.userhash else None}
        for name, value in expected.items():
            if params.get(name) != value:
                return None, f"{name} is {params.get(name)!r}, not {value!r}"
        if int(params["nc"], 16) != state.nc + 1:
            return None, f"nc {params['nc']} after {state.nc}"
        ha1 = self.ha1(state, params, USER[1])
        ha2 = h(state.algorithm, f"GET:{uri}")
        want = kd(state.algorithm, ha1,
                  f"{params['nonce']}:{params['nc']}:{params['cnonce']}:auth:{ha2}")
        if params.get("response") != want:
            return None, "wrong response"
        state.session_a1 = ha1 if state.algorithm.lower().endswith("-sess") else None
        state.nc += 1
        return state, None

    def rspauth(self, state, params, uri, password):
        """rspauth of RFC 7616 section 3.5: A2 = ":" request-uri."""
        ha1 = self.ha1(state, params, password)
        ha2 = h(state.algorithm, f":{uri}")
        return kd(state.algorithm, ha1,
                  f"{params['nonce']}:{params['nc']}:{params['cnonce']}:auth:{ha2}")


class ReferenceHandler(harness.QuietHandler):
    def do_GET(self):
        srv = self.server
        path = self.path.split("?", 1)[0]
        parts = path.strip("/").split("/")
        header = self.headers.get("Authorization")
        with srv.lock:
            srv.received.append((self.path, header))
            if parts[0] == "long":
                self.serve_long(header)
                return
            if len(parts) != 3 or parts[0] not in ALGORITHMS or parts[1] not in MODES:
                self.reply(404, [], b"no such page\n")
                return
            algorithm, userhash = ALGORITHMS[parts[0]]
            mode = parts[1]
            state = None
            if header is not None and header.startswith("Digest "):
                state, why = srv.check(servers.auth_params(header), self.path, srv.opaque)
                if why is not None:
                    srv.refusals.append(why)
            if state is None:
                self.reply(401, [("WWW-Authenticate", srv.challenge(algorithm, userhash))],
                           b"login\n")
                return
            srv.accepted += 1
            info = self.info(state, servers.auth_params(header), mode, path)
        self.reply(200, [("Authentication-Info", info)], b"rspauth page\n")

    def info(self, state, params, mode, area):
        srv = self.server
        password = WRONG_PASSWORD if mode == "wrong" else USER[1]
        directives = [f'qop=auth, nc={params["nc"]}, cnonce="{params["cnonce"]}"']
        if mode != "missing":
            rspauth = srv.rspauth(state, params, self.path, password)
            directives.insert(0, f'rspauth="{rspauth}"')
        if mode == "missing":
            directives.insert(0, 'nextnonce="forged-nextnonce"')
        elif mode == "wrong" or srv.accepted % 2 == 0:
            nonce = srv.new_nonce(state.algorithm, state.userhash)
            directives.insert(0, f'nextnonce="{nonce}"')
        info = ", ".join(directives)
        if mode == "replayed":
            info = srv.first_info.setdefault(area, info)
        return info

    def serve_long(self, header):
        srv = self.server
        opaque = "o" * LONG_VALUE
        if header is not None:
            state, why = srv.check(servers.auth_params(header), self.path, opaque)
            if why is None:
                params = servers.auth_params(header)
                info = (f'rspauth="{srv.rspauth(state, params, self.path, USER[1])}", '
                        f'qop=auth, nc={params["nc"]}, cnonce="{params["cnonce"]}"')
                self.reply(200, [("Authentication-Info", info)], b"long page\n")
                return
            srv.refusals.append(why)
        field = ", ".join(srv.challenge(algorithm, False, LONG_VALUE, opaque)
                          for algorithm in ("SHA-384", "SHA-256", "MD5"))
        assert len(field) > 4096
        self.reply(401, [("WWW-Authenticate", field)], b"login\n")


class RspauthTest(servers.ReferenceServerTestCase):

    SERVER = ReferenceServer
    PATH = ""

    def page(self, algorithm, mode, tag=""):
        return f"/{algorithm}/{mode}/page.txt" + (f"?{tag}" if tag else "")

    def verdicts(self, run):
        return [line for line in run.lines if line.startswith("rspauth:")]

    def test_rfc7616_example_values(self):
        # RFC 7616 section 3.9.1 (SHA-256): the response of the example,
        # computed with the functions the server uses.
        ha1 = h("SHA-256", "Mufasa:http-auth@example.org:Circle of Life")
        ha2 = h("SHA-256", "GET:/dir/index.html")
        response = kd("SHA-256", ha1, "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v:00000001:"
                                      f"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ:auth:{ha2}")
        self.assertEqual(response,
                         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1")

    def test_right_rspauth_is_verified_and_its_nextnonce_taken_up(self):
        for algorithm in ALGORITHMS:
            with self.subTest(algorithm=algorithm):
                refused = len(self.server.refusals)
                run = self.run_client(self.url + self.page(algorithm, "right"), *USER, count=5)
                self.assertEqual(self.server.refusals[refused:], [])
                self.assertFetched(run, 5)
                self.assertEqual(run.statuses(), [401] + [200] * 5)
                self.assertEqual(self.verdicts(run), ["rspauth: verified"] * 5)
                lines = run.digest_sent()
                self.assertEqual(len(lines), 5)
                # A nextnonce comes with every second response: each is
                # used by the next request, with the count from 1.
                nonces = [p["nonce"] for p in lines]
                infos = run.auth_infos()
                for earlier, info, later in zip(lines, infos, lines[1:]):
                    if "nextnonce" in info:
                        self.assertEqual(later["nonce"], info["nextnonce"])
                        self.assertEqual(later["nc"], "00000001")
                    else:
                        self.assertEqual(later["nonce"], earlier["nonce"])
                        self.assertEqual(int(later["nc"], 16), int(earlier["nc"], 16) + 1)
                self.assertGreaterEqual(len(set(nonces)), 2, nonces)

    def test_wrong_rspauth_ends_the_run(self):
        for algorithm in ALGORITHMS:
            with self.subTest(algorithm=algorithm):
                run = self.run_client(self.url + self.page(algorithm, "wrong"), *USER, count=3)
                self.assertEqual(run.returncode, 1, str(run))
                self.assertEqual(run.statuses(), [401, 200])
                self.assertEqual(self.verdicts(run), ["rspauth: wrong"])
                self.assertIn("the response is not from a server that knows the password",
                              run.lines)
                self.assertEqual(len(run.digest_sent()), 1)

    def test_missing_rspauth_and_a_forged_nextnonce(self):
        # The responses are taken (no proof is no proof of a forgery), but
        # the nextnonce beside no rspauth is not: the first nonce goes on
        # with a climbing count.
        for algorithm in ALGORITHMS:
            with self.subTest(algorithm=algorithm):
                refused = len(self.server.refusals)
                run = self.run_client(self.url + self.page(algorithm, "missing"), *USER,
                                      count=4)
                self.assertEqual(self.server.refusals[refused:], [])
                self.assertFetched(run, 4)
                self.assertEqual(run.statuses(), [401] + [200] * 4)
                self.assertEqual(self.verdicts(run), ["rspauth: absent"] * 4)
                lines = run.digest_sent()
                self.assertEqual(len({p["nonce"] for p in lines}), 1, lines)
                self.assertEqual([p["nc"] for p in lines],
                                 ["00000001", "00000002", "00000003", "00000004"])
                self.assertFalse(any("forged-nextnonce" in line
                                     for line in run.sent("Authorization")))

    def test_unchecked_takes_the_forged_nextnonce(self):
        # The control case: with --no-rspauth-check the same nextnonce is
        # taken up and sent, which the check above prevents.
        run = self.run_client(self.url + self.page("md5", "missing", "unchecked"), *USER,
                              count=2, options=["--no-rspauth-check"])
        self.assertEqual(run.digest_sent()[1]["nonce"], "forged-nextnonce", str(run))

    def test_replayed_proof_of_another_request_is_wrong(self):
        for algorithm in ("md5", "sha-512-256-sess", "sha-256-userhash"):
            with self.subTest(algorithm=algorithm):
                run = self.run_client(self.url + self.page(algorithm, "replayed"), *USER,
                                      count=3)
                self.assertEqual(run.returncode, 1, str(run))
                self.assertEqual(run.statuses(), [401, 200, 200])
                self.assertEqual(self.verdicts(run), ["rspauth: verified", "rspauth: wrong"])
                self.assertEqual(len(run.digest_sent()), 2)

    def test_wrong_password_sends_one_answer(self):
        for algorithm in ALGORITHMS:
            with self.subTest(algorithm=algorithm):
                tag = f"wrong-password-{algorithm}"
                run = self.run_client(self.url + self.page(algorithm, "right", tag), USER[0],
                                      WRONG_PASSWORD, count=3)
                self.assertEqual(run.returncode, 1, str(run))
                self.assertEqual(run.statuses(), [401, 401])
                self.assertIn("credentials refused", run.lines)
                received = [header for path, header in self.server.received if tag in path]
                self.assertEqual(len(received), 2, received)
                self.assertIsNone(received[0])
                self.assertTrue(received[1].startswith("Digest "), received)

    def test_challenge_field_longer_than_the_display_buffer(self):
        refused = len(self.server.refusals)
        run = self.run_client(self.url + "/long/page.txt", *USER, count=2)
        self.assertEqual(self.server.refusals[refused:], [])
        self.assertFetched(run, 2)
        self.assertEqual(run.statuses(), [401, 200, 200])
        lines = run.digest_sent()
        self.assertEqual([p["algorithm"] for p in lines], ["SHA-256"] * 2)
        self.assertEqual([len(p["nonce"]) for p in lines], [LONG_VALUE] * 2)
        self.assertEqual(lines[0]["opaque"], "o" * LONG_VALUE)
        self.assertEqual(self.verdicts(run), ["rspauth: verified"] * 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
