# SPDX-License-Identifier: MIT
"""End-to-end: the cgi_auth example under lighttpd (mod_cgi), driven by
curl --digest and python-requests sessions.

Every request runs a new cgi_auth process, so every nonce that a request
after the first presents was issued by an earlier process and reaches the
process that checks it only through the nonce file. A replayed request,
with a nonce count that an earlier process accepted, must be refused by
whichever process gets it.

Runs inside the sandbox (CTest starts it through http-auth-sandbox): the
script writes the library's files in the private /etc, the Digest users
with the http-auth-passwd tool, and starts lighttpd on a free loopback
port. Programs come from the environment: CGI_AUTH, HTTP_AUTH_PASSWD,
LIGHTTPD and LIGHTTPD_CONF_TEMPLATE.
"""

import base64
import ctypes
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import time
import unittest

import requests
from requests.auth import HTTPBasicAuth, HTTPDigestAuth

from harness import (CONFIG_PATH, DIGEST_PATH, NONCE_PATH, PASSWD_PATH, SyslogCollector,
                     auth_params, die_with_parent, free_port, ha1, passwd_line, program, read_text,
                     request_digest, require_sandbox, secret_shown, stop_process, wait_for_port,
                     write_config)

REALM = "cgi.example"
DIGEST_USER = ("alice", "wonder1")
SYSTEM_USER = ("bob", "builder")
TIMEOUT = 20
SESSION_REQUESTS = 40
CURL_REQUESTS = 12


def crypt_hash(password, prefix="$6$"):
    """A crypt hash by the system's libcrypt (for /etc/passwd and
    /etc/shadow): SHA-512 by default."""
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    if prefix == "$y$":
        libcrypt.crypt_gensalt.restype = ctypes.c_char_p
        salt = libcrypt.crypt_gensalt(b"$y$", 0, None, 0)
    else:
        salt = (prefix + secrets.token_hex(8) + "$").encode()
    return libcrypt.crypt(password.encode(), salt).decode()


def rspauth(user, password, sent):
    """RFC 2617 section 3.2.3: the response digest with an empty method."""
    return request_digest(ha1(user, REALM, password), sent["nonce"], "", sent["uri"],
                          sent["nc"], sent["cnonce"], sent["qop"])


# ---- The library's files ----------------------------------------------------

def passwd_tool(*args, stdin=None):
    done = subprocess.run([program("HTTP_AUTH_PASSWD"), "--realm", REALM, *args], input=stdin,
                          text=True, capture_output=True, timeout=TIMEOUT, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"http-auth-passwd {args}: {done.stderr}")


def write_library_files():
    write_config("basic_digest")
    with open(PASSWD_PATH, "a", encoding="ascii") as f:
        f.write(passwd_line(SYSTEM_USER[0], crypt_hash(SYSTEM_USER[1])))
    passwd_tool("create")
    passwd_tool("add", DIGEST_USER[0], stdin=DIGEST_USER[1] + "\n")


# ---- lighttpd ---------------------------------------------------------------

class Lighttpd:
    """lighttpd with the example's configuration template in a private
    directory, serving cgi_auth as /cgi-bin/auth."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cgi-lighttpd-", dir="/run")
        self.docroot = os.path.join(self.dir, "docs")
        os.makedirs(os.path.join(self.docroot, "cgi-bin"))
        os.symlink(program("CGI_AUTH"), os.path.join(self.docroot, "cgi-bin", "auth"))
        self.proc = None
        self.base = None

    def log(self, name):
        return read_text(os.path.join(self.dir, name))

    def write_config(self, port):
        with open(os.environ["LIGHTTPD_CONF_TEMPLATE"], encoding="ascii") as f:
            text = f.read()
        for key, value in {"DOCUMENT_ROOT": self.docroot, "BIND": "127.0.0.1",
                           "PORT": str(port), "STATE_DIR": self.dir, "REALM": REALM}.items():
            text = text.replace(f"@{key}@", value)
        path = os.path.join(self.dir, "lighttpd.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        return path

    def start(self):
        # The free port may be taken between the probe and lighttpd's bind:
        # try a few.
        for _ in range(5):
            port = free_port()
            conf = self.write_config(port)
            self.proc = subprocess.Popen([program("LIGHTTPD"), "-D", "-f", conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         preexec_fn=die_with_parent)
            if wait_for_port(port, self.proc, 10, pause=0.05):
                self.base = f"http://127.0.0.1:{port}"
                return self
            self.stop()
        raise RuntimeError("lighttpd did not start:\n" + self.log("error.log"))

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
        self.proc = None


def stop_and_check(server):
    """Stops lighttpd and removes its directory; fails when the CGI
    programs' standard error shows a password or a sanitizer report."""
    server.stop()
    stderr_log = server.log("cgi-stderr.log")
    shutil.rmtree(server.dir, ignore_errors=True)
    secret = secret_shown(stderr_log, DIGEST_USER, SYSTEM_USER)
    if secret is not None:
        raise AssertionError(f"the CGI programs' standard error shows {secret!r}")
    # In a sanitizer build the CGI programs' reports end up here, not in a
    # test's exit status.
    report = re.search(r"^.*(Sanitizer|runtime error).*$", stderr_log, re.M)
    if report:
        raise AssertionError("a CGI program failed: " + report.group(0))


# ---- The tests --------------------------------------------------------------

class CgiUnderLighttpd(unittest.TestCase):
    server = None
    # Requests sent, accepted, refused as the test expects (replays, wrong
    # credentials, ...), and 401 challenges that opened a session.
    tally = {"requests": 0, "accepted": 0, "refused as expected": 0, "challenges": 0}

    @classmethod
    def setUpClass(cls):
        require_sandbox("this test writes /etc and /run: run it through http-auth-sandbox")
        write_library_files()
        cls.server = Lighttpd().start()
        cls.url = cls.server.base + "/cgi-bin/auth"

    @classmethod
    def tearDownClass(cls):
        print("lighttpd session: " + ", ".join(f"{k} {v}" for k, v in cls.tally.items()))
        stop_and_check(cls.server)

    def count(self, response, expected_status):
        self.tally["requests"] += 1 + len(response.history)
        self.tally["challenges"] += len(response.history)
        self.assertEqual(response.status_code, expected_status, response.text)
        if expected_status == 200:
            self.tally["accepted"] += 1
        else:
            self.tally["refused as expected"] += 1

    def digest_session(self):
        s = requests.Session()
        s.auth = HTTPDigestAuth(*DIGEST_USER)
        self.addCleanup(s.close)
        return s

    def run_digest_session(self, n, path_of=lambda i: f"?page={i}"):
        """n requests of one session; returns their responses. Checks that
        only the first meets a challenge, that each is answered by another
        process, that every nonce presented was issued in an earlier
        response, and the server's rspauth."""
        s = self.digest_session()
        issued = set()
        pids = set()
        responses = []
        for i in range(n):
            r = s.get(self.url + path_of(i), timeout=TIMEOUT)
            self.count(r, 200)
            self.assertEqual(len(r.history), 1 if i == 0 else 0)
            for earlier in r.history:
                self.assertEqual(earlier.status_code, 401)
                issued.add(auth_params(earlier.headers["WWW-Authenticate"])["nonce"])
            sent = auth_params(r.request.headers["Authorization"])
            self.assertIn(sent["nonce"], issued, f"request {i}: nonce not issued before")
            self.assertEqual(int(sent["nc"], 16), i + 1)
            info = auth_params(r.headers["Authentication-Info"])
            self.assertEqual((info["qop"], info["nc"], info["cnonce"]),
                             ("auth", sent["nc"], sent["cnonce"]))
            self.assertEqual(info["rspauth"], rspauth(*DIGEST_USER, sent))
            if "nextnonce" in info:
                issued.add(info["nextnonce"])
            body = r.text.splitlines()
            self.assertEqual(body[0], "authenticated with Digest")
            pids.add(body[1])
            responses.append(r)
        self.assertEqual(len(pids), n, "every request runs a process of its own")
        return s, responses

    def replay(self, response):
        """Sends the request's Authorization header again on a fresh
        connection."""
        header = response.request.headers["Authorization"]
        return requests.get(response.request.url, headers={"Authorization": header},
                            timeout=TIMEOUT)

    def test_digest_session_across_processes(self):
        s, responses = self.run_digest_session(SESSION_REQUESTS)
        self.assertTrue(os.path.getsize(NONCE_PATH) > 0)
        # Replays of the first count, of counts in the middle and of the
        # last one: each was accepted by another process before.
        for index in (0, 1, SESSION_REQUESTS // 2, SESSION_REQUESTS - 1):
            with self.subTest(replayed_nc=index + 1):
                r = self.replay(responses[index])
                self.count(r, 401)
                challenge = auth_params(r.headers["WWW-Authenticate"])
                self.assertEqual(challenge["stale"], "FALSE")
                self.assertNotIn("Authentication-Info", r.headers)
        # The refused replays leave the nonce usable with the next count.
        r = s.get(self.url + "?after-replays", timeout=TIMEOUT)
        self.count(r, 200)
        self.assertEqual(r.history, [])
        self.assertEqual(auth_params(r.request.headers["Authorization"])["nc"],
                         f"{SESSION_REQUESTS + 1:08x}")
        # Each of the replayed requests is refused again, now that a later
        # count was accepted.
        r = self.replay(responses[-1])
        self.count(r, 401)

    def test_two_sessions_interleaved(self):
        # Two clients with nonces of their own, their requests interleaved,
        # every request in another process.
        sessions = (self.digest_session(), self.digest_session())
        nonces = ([], [])
        for i in range(10):
            for s, sent_nonces in zip(sessions, nonces):
                r = s.get(self.url + f"?i={i}", timeout=TIMEOUT)
                self.count(r, 200)
                self.assertEqual(len(r.history), 1 if i == 0 else 0)
                sent = auth_params(r.request.headers["Authorization"])
                self.assertEqual(int(sent["nc"], 16), i + 1)
                sent_nonces.append(sent["nonce"])
        self.assertEqual([len(set(n)) for n in nonces], [1, 1])
        self.assertNotEqual(nonces[0][0], nonces[1][0])

    def test_digest_refused(self):
        for user in ((DIGEST_USER[0], "wrong"), ("mallory", DIGEST_USER[1]), SYSTEM_USER):
            with self.subTest(user=user[0]):
                r = requests.get(self.url, auth=HTTPDigestAuth(*user), timeout=TIMEOUT)
                self.count(r, 401)
                self.assertNotIn("Authentication-Info", r.headers)

    def test_long_uri(self):
        # A uri longer than the first buffers of the library and of cgi_auth.
        self.run_digest_session(3, path_of=lambda i: f"?q={i}" + "x" * 2000)

    def test_digest_for_another_uri(self):
        # Credentials made for one resource do not open another.
        _, responses = self.run_digest_session(2)
        header = responses[-1].request.headers["Authorization"]
        r = requests.get(self.url + "?other", headers={"Authorization": header},
                         timeout=TIMEOUT)
        self.count(r, 400)

    def test_challenge_offers_both_schemes(self):
        r = requests.get(self.url, timeout=TIMEOUT)
        self.count(r, 401)
        challenge = r.headers["WWW-Authenticate"]
        self.assertRegex(challenge, r'^Digest realm="cgi\.example", nonce="[0-9a-f]{8}Y')
        self.assertIn('qop="auth"', challenge)
        self.assertIn('Basic realm="cgi.example"', challenge)

    def test_basic_session(self):
        s = requests.Session()
        s.auth = HTTPBasicAuth(*SYSTEM_USER)
        self.addCleanup(s.close)
        for i in range(8):
            r = s.get(self.url + f"?b={i}", timeout=TIMEOUT)
            self.count(r, 200)
            self.assertEqual(r.text.splitlines()[0], "authenticated with Basic")
            self.assertNotIn("Authentication-Info", r.headers)
        r = requests.get(self.url, auth=HTTPBasicAuth(SYSTEM_USER[0], "wrong"), timeout=TIMEOUT)
        self.count(r, 401)

    def test_digest_post(self):
        s = self.digest_session()
        r = s.post(self.url, data=b"x" * 3000, timeout=TIMEOUT)
        self.count(r, 200)
        self.assertIn("received 3000 bytes", r.text)

    def test_users_changed_while_serving(self):
        # Each request's process loads the digest password file afresh, so
        # a change made with the tool counts from the next request on.
        carol = ("carol", "kitty9")
        passwd_tool("add", carol[0], stdin=carol[1] + "\n")
        self.addCleanup(passwd_tool, "delete", carol[0])
        s = requests.Session()
        s.auth = HTTPDigestAuth(*carol)
        self.addCleanup(s.close)
        self.count(s.get(self.url, timeout=TIMEOUT), 200)
        passwd_tool("change", carol[0], stdin="other1\n")
        r = s.get(self.url + "?after-change", timeout=TIMEOUT)
        self.count(r, 401)

    def test_basic_only_without_digest_file(self):
        # A device that offers Basic only needs no digest password file.
        os.rename(DIGEST_PATH, DIGEST_PATH + ".away")
        self.addCleanup(os.rename, DIGEST_PATH + ".away", DIGEST_PATH)
        write_config("basic")
        self.addCleanup(write_config, "basic_digest")
        r = requests.get(self.url, auth=HTTPBasicAuth(*SYSTEM_USER), timeout=TIMEOUT)
        self.count(r, 200)
        r = requests.get(self.url, timeout=TIMEOUT)
        self.count(r, 401)
        self.assertEqual(r.headers["WWW-Authenticate"], 'Basic realm="cgi.example"')

    def test_every_request_without_credentials_is_refused(self):
        # Whatever the method, body or transfer encoding, the program answers
        # 401 and shows no page. lighttpd itself refuses a GET or HEAD with a
        # body (400, its own error page) before any program runs.
        bodies = {"no body": None, "body": b"x=1", "chunked": lambda: iter([b"x=1"])}
        for query in ("", "?a=1"):
            for method in ("GET", "HEAD", "POST", "PUT"):
                for name, body in bodies.items():
                    with self.subTest(method=method, body=name, query=query):
                        data = body() if callable(body) else body
                        r = requests.request(method, self.url + query, data=data,
                                             timeout=TIMEOUT)
                        self.assertNotIn("authenticated", r.text)
                        if body is not None and method in ("GET", "HEAD"):
                            self.count(r, 400)
                            self.assertNotIn("WWW-Authenticate", r.headers)
                            continue
                        self.count(r, 401)
                        self.assertIn("WWW-Authenticate", r.headers)

    # ---- Hand-made requests: what a hostile client sends ---------------------

    def fresh_nonce(self):
        r = requests.get(self.url, timeout=TIMEOUT)
        self.count(r, 401)
        return auth_params(r.headers["WWW-Authenticate"])["nonce"]

    def digest_header(self, nonce, uri, user=DIGEST_USER, nc="00000001", cnonce="0a4f113b",
                      qop="auth"):
        """An Authorization value made by RFC 2617 section 3.2.2, for GET;
        without qop in the RFC 2069 form."""
        key = ha1(user[0], REALM, user[1])
        head = f'Digest username="{user[0]}", realm="{REALM}", nonce="{nonce}", uri="{uri}"'
        if not qop:
            return head + f', response="{request_digest(key, nonce, "GET", uri)}"'
        response = request_digest(key, nonce, "GET", uri, nc, cnonce, qop)
        return head + (f', response="{response}", qop={qop}, nc={nc}, cnonce="{cnonce}", '
                       "algorithm=MD5")

    def get_with(self, query, header):
        return requests.get(self.url + query, headers={"Authorization": header}, timeout=TIMEOUT)

    def test_credentials_only_from_the_leading_scheme(self):
        # Credentials made for ?public, with a word or directives in front:
        # neither opens ?admin nor ?public; the plain header still opens
        # ?public once, as alice.
        header = self.digest_header(self.fresh_nonce(), "/cgi-bin/auth?public")
        for name, value in (("prefix word", "X " + header),
                            ("impersonation", 'username="root", uri="/cgi-bin/auth?admin", '
                                              + header)):
            for query in ("?admin", "?public"):
                with self.subTest(name, query=query):
                    r = self.get_with(query, value)
                    self.count(r, 401)
                    self.assertNotIn("Authentication-Info", r.headers)
        r = self.get_with("?admin", header)
        self.count(r, 400)
        r = self.get_with("?public", header)
        self.count(r, 200)
        self.assertEqual(r.text.splitlines()[0], "authenticated with Digest")
        self.assertEqual(r.text.splitlines()[2], "user alice")

    def test_answers_without_a_count_are_refused(self):
        # QOP=yes: an RFC 2069 answer carries no count, nc=ffffffff would
        # read as none; each is refused however often it is sent.
        for name, header in (
                ("no qop", self.digest_header(self.fresh_nonce(), "/cgi-bin/auth", qop="")),
                ("nc=ffffffff", self.digest_header(self.fresh_nonce(), "/cgi-bin/auth",
                                                   nc="ffffffff"))):
            for attempt in range(3):
                with self.subTest(name, attempt=attempt):
                    r = self.get_with("", header)
                    self.count(r, 401)
                    self.assertNotIn("Authentication-Info", r.headers)

    def test_uri_table(self):
        # The Digest uri against the target lighttpd hands over in
        # REQUEST_URI: the exact target, or an absolute http(s) URI with
        # its path and query. A header made for /cgi-bin/auth does not
        # open /cgi-bin/auth?action=factory_reset. The host of an absolute
        # uri is not compared: the library does not see the Host header.
        cases = (
            ("/cgi-bin/auth", "?action=factory_reset", 400),
            ("http://h/cgi-bin/auth", "?action=factory_reset", 400),
            ("x://evil#/cgi-bin/auth", "", 400),
            ("javascript://x/cgi-bin/auth", "", 400),
            ("http://h/cgi-bin/auth#x", "", 400),
            ("/cgi-bin/auth?action=status", "?action=status", 200),
            ("http://127.0.0.1/cgi-bin/auth?action=status", "?action=status", 200),
            ("HTTP://Other.Example:80/cgi-bin/auth", "", 200),
        )
        for uri, query, status in cases:
            with self.subTest(uri=uri, query=query):
                r = self.get_with(query, self.digest_header(self.fresh_nonce(), uri))
                self.count(r, status)
                self.assertEqual("Authentication-Info" in r.headers, status == 200)
                if status == 200:
                    self.assertEqual(r.text.splitlines()[2], "user alice")

    def test_control_character_in_cnonce(self):
        # A tab reaches the program (lighttpd passes it); the library
        # refuses the request and echoes nothing.
        header = self.digest_header(self.fresh_nonce(), "/cgi-bin/auth", cnonce="a\tb")
        r = self.get_with("", header)
        self.count(r, 400)
        self.assertNotIn("Authentication-Info", r.headers)

    def test_line_break_in_a_basic_user_name(self):
        # "ali\nce:x": the trace line shows the name escaped.
        value = "Basic " + base64.b64encode(b"ali\nce:x").decode()
        r = self.get_with("", value)
        self.count(r, 401)
        log = self.server.log("cgi-stderr.log")
        self.assertIn("user_name <ali\\x0ace>", log)
        self.assertNotIn("ali\nce", log)

    def test_unknown_digest_user_costs_a_wrong_password(self):
        def median_time(user):
            took = []
            for _ in range(5):
                header = self.digest_header(self.fresh_nonce(), "/cgi-bin/auth", user=user)
                start = time.monotonic()
                r = self.get_with("", header)
                took.append(time.monotonic() - start)
                self.count(r, 401)
            return sorted(took)[len(took) // 2]
        wrong = median_time((DIGEST_USER[0], "wrong"))
        unknown = median_time(("mallory", DIGEST_USER[1]))
        self.assertGreater(wrong, 0.020)
        self.assertGreater(unknown, 0.020)
        self.assertGreater(unknown, wrong * 0.6, f"unknown {unknown:.4f} s, wrong {wrong:.4f} s")

    def test_linked_configuration_is_followed(self):
        # A read-only root whose configuration path is a link into
        # writable storage: the link is followed to root's file.
        stored = os.path.join(tempfile.mkdtemp(dir="/run"), "http_auth")
        shutil.copy2(CONFIG_PATH, stored)
        os.unlink(CONFIG_PATH)
        self.addCleanup(shutil.copy2, stored, CONFIG_PATH)
        os.symlink(stored, CONFIG_PATH)
        self.addCleanup(os.unlink, CONFIG_PATH)
        r = requests.get(self.url, auth=HTTPBasicAuth(*SYSTEM_USER), timeout=10)
        self.count(r, 200)

    def test_planted_configuration_is_not_read(self):
        # A link to a file that others may write, or a FIFO, at the
        # configuration path: the program does not trust the file or wait
        # on the FIFO; start-up fails and the request gets a 500 at once.
        saved = CONFIG_PATH + ".saved"
        os.rename(CONFIG_PATH, saved)
        self.addCleanup(os.replace, saved, CONFIG_PATH)
        writable = CONFIG_PATH + ".writable"
        shutil.copyfile(saved, writable)
        os.chmod(writable, 0o666)
        self.addCleanup(os.unlink, writable)
        for name, make in (("symlink", lambda: os.symlink(writable, CONFIG_PATH)),
                           ("fifo", lambda: os.mkfifo(CONFIG_PATH))):
            with self.subTest(name):
                make()
                try:
                    r = requests.get(self.url, auth=HTTPBasicAuth(*SYSTEM_USER), timeout=10)
                    self.count(r, 500)
                finally:
                    os.unlink(CONFIG_PATH)

    # ---- curl ---------------------------------------------------------------

    def curl(self, *args):
        done = subprocess.run(["curl", "--silent", "--show-error", "--verbose", *args],
                              capture_output=True, text=True, timeout=120, check=False,
                              preexec_fn=die_with_parent)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        statuses = [int(code) for code in re.findall(r"^< HTTP/1\.1 (\d{3})", done.stderr, re.M)]
        return done, statuses

    def test_curl_digest(self):
        # curl (7.88) answers the challenge of each URL of a run with the
        # nonce of that challenge and the count 1: the 401 comes from one
        # process, the accepted request goes to the next.
        urls = [f"{self.url}?curl={i}" for i in range(CURL_REQUESTS)]
        done, statuses = self.curl("--digest", "--user", ":".join(DIGEST_USER), *urls)
        self.assertEqual(statuses, [401, 200] * CURL_REQUESTS)
        self.tally["requests"] += len(statuses)
        self.tally["accepted"] += CURL_REQUESTS
        self.tally["challenges"] += CURL_REQUESTS
        self.assertEqual(done.stdout.count("authenticated with Digest"), CURL_REQUESTS)
        challenged = re.findall(r'^< WWW-Authenticate: Digest .*nonce="([^"]+)"', done.stderr,
                                re.M)
        answers = re.findall(r"^> (Authorization: Digest .*)$", done.stderr, re.M)
        self.assertEqual([auth_params(a)["nonce"] for a in answers], challenged)
        self.assertEqual({auth_params(a)["nc"] for a in answers}, {"00000001"})
        self.assertEqual(len(set(challenged)), CURL_REQUESTS)
        # curl replaying what it sent for the last URL: refused.
        done, statuses = self.curl("--header", answers[-1].strip(), urls[-1])
        self.assertEqual(statuses, [401])
        self.tally["requests"] += 1
        self.tally["refused as expected"] += 1

    def test_curl_basic(self):
        done, statuses = self.curl("--basic", "--user", ":".join(SYSTEM_USER), self.url)
        self.assertEqual(statuses, [200])
        self.assertIn("authenticated with Basic", done.stdout)
        done, statuses = self.curl("--basic", "--user", SYSTEM_USER[0] + ":wrong", self.url)
        self.assertEqual(statuses, [401])
        self.tally["requests"] += 2
        self.tally["accepted"] += 1
        self.tally["refused as expected"] += 1


# ---- A read-only root ---------------------------------------------------------

SHADOW_PATH = "/etc/shadow"
# The writable storage the links of the read-only root point into.
STORE = "/run/rw"
LINKED_FILES = (CONFIG_PATH, PASSWD_PATH, SHADOW_PATH, DIGEST_PATH)
# An account whose /etc/passwd field is "x": its hash is in /etc/shadow.
SHADOW_USER = ("sam", "sh4dow pass")
# Any uid but root's, lighttpd's and its programs' (root in the sandbox).
OTHER_UID = 1234

# The sandbox's own accounts, before any test adds to the file.
with open(PASSWD_PATH, encoding="ascii") as _f:
    BASE_PASSWD = _f.read()


def stored(path):
    return os.path.join(STORE, os.path.basename(path))


def remove(path):
    """Removes what is at path: a file, a link, a FIFO or a directory."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def write_plain_files():
    """The library's files as the other tests have them, none a link."""
    for path in LINKED_FILES:
        remove(path)
        remove(stored(path))
    with open(PASSWD_PATH, "w", encoding="ascii") as f:
        f.write(BASE_PASSWD + f"{SHADOW_USER[0]}:x:1001:1001::/nonexistent:/usr/sbin/nologin\n")
    with open(SHADOW_PATH, "w", encoding="ascii") as f:
        f.write(f"{SHADOW_USER[0]}:{crypt_hash(SHADOW_USER[1], '$y$')}:19000:0:99999:7:::\n")
    os.chmod(SHADOW_PATH, 0o640)
    write_library_files()


def write_linked_layout():
    """Each of the four files moved into the store, a symbolic link to it at
    its fixed path."""
    write_plain_files()
    os.makedirs(STORE, exist_ok=True)
    for path in LINKED_FILES:
        # /run is another file system: copied, not renamed.
        shutil.copy2(path, stored(path))
        os.unlink(path)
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
    """The system-log line of the README's table of refused files."""
    if what in ("fifo", "directory"):
        return f"{path} is not a regular file" + ("; not read." if path == CONFIG_PATH else ".")
    if what == "another user's":
        return f"Refusing {path}: it is owned by neither root nor this process's user."
    return f"Refusing {path}: group or others may write it."


class CgiOnReadOnlyRoot(unittest.TestCase):
    """The configuration, /etc/passwd, /etc/shadow and the digest password
    file each a symbolic link into writable storage, as on a device with a
    read-only root; every request a CGI process that reads them afresh.
    The links are followed; what they lead to is used only when it is a
    regular file that only root or the program's user can change (the
    digest password file: any regular file), else refused with a log line
    that names the path and the reason (README, "Trusted files")."""

    server = None
    log = None

    @classmethod
    def setUpClass(cls):
        require_sandbox("this test writes /etc and /run: run it through http-auth-sandbox")
        cls.log = SyslogCollector()
        write_linked_layout()
        cls.server = Lighttpd().start()
        cls.url = cls.server.base + "/cgi-bin/auth"

    @classmethod
    def tearDownClass(cls):
        stop_and_check(cls.server)
        # The files as the sandbox began, for the tests that write their own.
        for path in LINKED_FILES:
            remove(path)
            remove(stored(path))
        with open(PASSWD_PATH, "w", encoding="ascii") as f:
            f.write(BASE_PASSWD)

    def basic(self, user):
        r = requests.get(self.url, auth=HTTPBasicAuth(*user), timeout=TIMEOUT)
        return r.status_code, r.text.splitlines()[0] if r.status_code == 200 else r.text

    def digest(self):
        r = requests.get(self.url, auth=HTTPDigestAuth(*DIGEST_USER), timeout=TIMEOUT)
        return r.status_code, r.text.splitlines()[0] if r.status_code == 200 else r.text

    def test_linked_files_serve_both_schemes(self):
        write_linked_layout()
        self.log.clear()
        for path in LINKED_FILES:
            self.assertEqual(os.readlink(path), stored(path))
        self.assertEqual(self.basic(SHADOW_USER), (200, "authenticated with Basic"))
        self.assertEqual(self.basic(SYSTEM_USER), (200, "authenticated with Basic"))
        self.assertEqual(self.digest(), (200, "authenticated with Digest"))
        self.assertEqual(self.basic((SHADOW_USER[0], "wrong"))[0], 401)
        text = self.log.text()
        for path in LINKED_FILES:
            self.assertNotIn(path, text)

    def test_untrusted_link_targets_are_refused(self):
        for path in LINKED_FILES:
            for what in ("others may write", "another user's", "fifo", "directory"):
                if what == "another user's" and os.geteuid() != 0:
                    continue  # a file of another user needs root in the sandbox
                with self.subTest(path=path, what=what):
                    write_linked_layout()
                    plant(path, what)
                    self.log.clear()
                    self.check_refusal(path, what)
                    remove(stored(path))
        write_linked_layout()

    def check_refusal(self, path, what):
        # A FIFO is never waited on: each request is answered within the
        # requests' time-out.
        basic = self.basic(SYSTEM_USER)
        shadowed = self.basic(SHADOW_USER)
        digest = self.digest()
        text = self.log.text()
        if path == DIGEST_PATH and what in ("others may write", "another user's"):
            # The digest password file's own rules: any regular file.
            self.assertEqual(digest, (200, "authenticated with Digest"))
            self.assertNotIn(DIGEST_PATH, text)
            return
        self.assertIn(refusal_line(path, what), text)
        if path in (CONFIG_PATH, PASSWD_PATH):
            # No start-up without the policy or the user list.
            self.assertEqual([basic[0], shadowed[0], digest[0]], [500, 500, 500])
        elif path == SHADOW_PATH:
            # Only the shadowed account loses Basic.
            self.assertEqual([basic[0], shadowed[0], digest[0]], [200, 401, 200])
        else:
            # No Digest users: Basic keeps working.
            self.assertEqual([basic[0], shadowed[0], digest[0]], [200, 200, 401])


if __name__ == "__main__":
    unittest.main(verbosity=2)
