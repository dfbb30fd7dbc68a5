# SPDX-License-Identifier: MIT
"""A server whose every challenge is new: its own nonce, opaque and realm.

A small reference server written here from RFC 2617 challenges with a new
nonce and a new opaque each time, alternating between two realms (as two
origins behind one client slot would), and serves each nonce twice: the
third request with it gets a 401 with stale=TRUE and the next challenge.
Every 200 carries an Authentication-Info without nextnonce, which the
client hands in again beside the next 401. Each request is checked
independently of the library:

- realm and opaque are those of the challenge that issued the nonce;
- HA1 = MD5(user ":" realm ":" password) for that realm, qop=auth sent as a
  token, and the response of RFC 2617 section 3.2.2.1;
- the nonce count of each nonce starts at 00000001 and climbs by one.
"""

import http.server
import secrets
import threading
import unittest

import harness
import servers

USER = ("alice", "wonder-land1")
REALMS = (servers.REALM, servers.REALM + "-second")
USES_PER_NONCE = 2


class ChangingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ChangingHandler)
        self.lock = threading.Lock()
        self.issued = {}  # nonce -> {"realm", "opaque", "nc"}
        self.challenges = 0
        self.accepted = []  # (realm, nonce, opaque, nc) of every accepted request
        self.refusals = []

    def challenge(self, stale):
        realm = REALMS[self.challenges % len(REALMS)]
        self.challenges += 1
        nonce = secrets.token_hex(16)
        opaque = secrets.token_hex(8)
        self.issued[nonce] = {"realm": realm, "opaque": opaque, "nc": 0}
        return (f'Digest realm="{realm}", nonce="{nonce}", opaque="{opaque}", '
                f'qop="auth", algorithm=MD5' + (", stale=TRUE" if stale else ""))

    def check(self, header, params, uri):
        """None when the request is right, "stale" for a used-up nonce,
        else why not."""
        state = self.issued.get(params.get("nonce"))
        if state is None:
            return "unknown nonce"
        expected = {"username": USER[0], "realm": state["realm"], "uri": uri, "qop": "auth",
                    "opaque": state["opaque"], "algorithm": "MD5"}
        for name, value in expected.items():
            if params.get(name) != value:
                return f"{name} is {params.get(name)!r}, not {value!r}"
        if " qop=auth," not in header:
            return "qop is not sent as a token"
        if int(params["nc"], 16) != state["nc"] + 1:
            return f"nc {params['nc']} after {state['nc']}"
        if params["response"] != servers.expected_response(params, USER[1]):
            return "wrong response"
        if state["nc"] == USES_PER_NONCE:
            return "stale"
        state["nc"] += 1
        return None


class ChangingHandler(harness.QuietHandler):
    def do_GET(self):
        srv = self.server
        header = self.headers.get("Authorization", "")
        with srv.lock:
            if not header.startswith("Digest "):
                self.reply(401, [("WWW-Authenticate", srv.challenge(False))], b"login\n")
                return
            params = servers.auth_params(header)
            why = srv.check(header, params, self.path)
            if why == "stale":
                self.reply(401, [("WWW-Authenticate", srv.challenge(True))], b"stale\n")
                return
            if why is not None:
                srv.refusals.append(why)
                self.reply(403, [], f"refused: {why}\n".encode())
                return
            srv.accepted.append((params["realm"], params["nonce"], params["opaque"],
                                 params["nc"]))
            rspauth = servers.expected_rspauth(params, USER[1])
            info = (f'qop=auth, rspauth="{rspauth}", cnonce="{params["cnonce"]}", '
                    f'nc={params["nc"]}')
        self.reply(200, [("Authentication-Info", info)], b"changing page\n")


class OpaquePerChallengeTest(servers.ReferenceServerTestCase):
    SERVER = ChangingServer
    PATH = "/changing/page.txt"

    def test_each_challenge_restarts_the_session(self):
        run = self.run_client(self.url, *USER, count=6)
        self.assertEqual(self.server.refusals, [])
        self.assertFetched(run, 6)
        self.assertEqual(run.statuses(), [401, 200, 200, 401, 200, 200, 401, 200, 200])
        challenges = run.challenges()
        self.assertEqual(len(challenges), 3)
        self.assertTrue(all("stale=TRUE" in c for c in challenges[1:]), challenges)
        # Every answer after a new challenge takes its realm, opaque and
        # nonce, and counts from 1 again; the old Authentication-Info handed
        # in beside the 401 changes nothing.
        accepted = self.server.accepted
        self.assertEqual([a[3] for a in accepted], ["00000001", "00000002"] * 3)
        self.assertEqual(len({a[1] for a in accepted}), 3)
        self.assertEqual(len({a[2] for a in accepted}), 3)
        self.assertEqual([a[0] for a in accepted],
                         [REALMS[0]] * 2 + [REALMS[1]] * 2 + [REALMS[0]] * 2)
        self.assertEqual(run.bodies(), ["changing page"] * 6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
