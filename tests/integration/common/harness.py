# SPDX-License-Identifier: MIT
"""Helpers shared by every integration suite (server_interop, client_interop,
cgi_lighttpd, passwd_tool): processes that die with their test, the
sandbox check, programs named by the environment, free loopback ports,
starting and stopping servers, the library's configuration file, and the
RFC 2617 digest computations the tests check the peers against.

Every suite's CMakeLists puts this directory on PYTHONPATH. The expected
values computed here come from RFC 2617 and Python's hashlib, never from
the library under test.
"""

import base64
import ctypes
import hashlib
import http.server
import os
import re
import signal
import socket
import subprocess
import threading
import time

# The library's paths as the build sets them (CTest passes them; the
# defaults are those of a build without the settings).
CONFIG_PATH = os.environ.get("HTTP_AUTH_CONFIG_FILE", "/etc/conf.d/http_auth")
DIGEST_PATH = os.environ.get("HTTP_AUTH_DIGEST_FILE", "/etc/httpd/digest_auth_passwd")
PASSWD_PATH = "/etc/passwd"
NONCE_DIR = os.environ.get("HTTP_AUTH_NONCE_DIR", "/var/run/httpd")
NONCE_PATH = NONCE_DIR + "/nonces"

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


# ---- Processes ---------------------------------------------------------------

def die_with_parent():
    """preexec_fn of every child: it must not outlive its test, even when
    CTest kills the test on a time-out."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def require_sandbox(message="these tests write /etc and /run: run them through "
                            "http-auth-sandbox"):
    if not os.environ.get("HTTP_AUTH_SANDBOX"):
        raise SystemExit(message)


def program(variable, what="the program to test"):
    """The executable that the environment variable names."""
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        raise SystemExit(f"{variable} must name {what}")
    return path


def run(cmd, timeout=60, env=None, **kwargs):
    """Runs a program to completion, with output captured as text."""
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env,
                          preexec_fn=die_with_parent, check=False, **kwargs)


def free_port():
    """A port of 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout, pause=0.1):
    """True once port of 127.0.0.1 accepts a connection; False when proc
    ends first or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(pause)
    return False


def stop_process(proc, timeout=10, stop_signal=signal.SIGTERM):
    """Asks proc to stop with stop_signal, kills it after timeout seconds;
    returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(stop_signal)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def read_text(path):
    """The file's text, "" when it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """Base of the reference servers written in the tests: HTTP/1.1, no
    request log, reply() sends a whole response."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# ---- The system log ----------------------------------------------------------

class SyslogCollector:
    """Receives what the programs of the sandbox send to its /dev/log (the
    library's system-log lines), from its creation on. One per test
    process: it takes over /dev/log."""

    def __init__(self):
        if os.path.lexists("/dev/log"):
            os.unlink("/dev/log")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self._lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        while True:
            data = self._sock.recv(65536)
            with self._lock:
                self._lines.append(data.decode("utf-8", "replace"))

    def lines(self, settle=0.2):
        """The messages received so far (each "<PRI>... text"), after a
        short wait for those still on their way."""
        time.sleep(settle)
        with self._lock:
            return list(self._lines)

    def text(self):
        return "\n".join(self.lines())

    def clear(self):
        self.lines()
        with self._lock:
            self._lines.clear()


# ---- The library's files -----------------------------------------------------

def write_config(policy, qop="yes"):
    os.makedirs(os.path.dirname(CONFIG_PATH), exist_ok=True)
    with open(CONFIG_PATH, "w", encoding="ascii") as f:
        f.write(f"AUTHENTICATION_POLICY={policy}\nQOP={qop}\n")


def passwd_line(name, hashed):
    """An /etc/passwd line of an account that cannot log in on a terminal."""
    return f"{name}:{hashed}:1000:1000::/nonexistent:/usr/sbin/nologin\n"


def secret_shown(text, digest_user, system_user):
    """The first password (or Basic credentials) of the two users that
    text shows, else None."""
    basic = base64.b64encode(":".join(system_user).encode()).decode()
    for secret in (digest_user[1], system_user[1], basic):
        if secret in text:
            return secret
    return None


# ---- RFC 2617 ----------------------------------------------------------------

def md5_hex(text, encoding="utf-8"):
    return hashlib.md5(text.encode(encoding)).hexdigest()


def ha1(user, realm, password, encoding="utf-8"):
    """H(A1) = MD5(user ":" realm ":" password), RFC 2617 3.2.2.2."""
    return md5_hex(f"{user}:{realm}:{password}", encoding)


def digest_line(user, realm, password, encoding="utf-8"):
    """A digest password file (htdigest) line: user:realm:HA1."""
    return f"{user}:{realm}:{ha1(user, realm, password, encoding)}\n"


def request_digest(ha1_hex, nonce, method, uri, nc=None, cnonce=None, qop=None):
    """request-digest of RFC 2617 3.2.2.1 (algorithm MD5, or MD5-sess with
    the session key as ha1_hex); without qop the RFC 2069 form. An empty
    method gives the rspauth of Authentication-Info (3.2.3)."""
    ha2 = md5_hex(f"{method}:{uri}")
    if qop:
        return md5_hex(f"{ha1_hex}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return md5_hex(f"{ha1_hex}:{nonce}:{ha2}")


def digest_response(user, realm, password, method, uri, nonce, nc, cnonce, qop="auth"):
    """request-digest of RFC 2617 3.2.2.1 for a user's password."""
    return request_digest(ha1(user, realm, password), nonce, method, uri, nc, cnonce, qop)


def rspauth(user, realm, password, nonce, nc, cnonce, qop, uri):
    """The response digest of Authentication-Info: request-digest with an
    empty method (RFC 2617 3.2.3)."""
    return digest_response(user, realm, password, "", uri, nonce, nc, cnonce, qop)


def expected_response(params, password, method="GET", session_key=None):
    """The request-digest of a Digest line's directives (username, realm,
    nonce, uri, and nc, cnonce, qop when qop is there). session_key: the
    MD5-sess A1 hash to use (else MD5(user:realm:password))."""
    key = session_key or ha1(params["username"], params["realm"], password)
    return request_digest(key, params["nonce"], method, params["uri"], params.get("nc"),
                          params.get("cnonce"), params.get("qop"))


def expected_rspauth(params, password):
    """RFC 2617 3.2.3: rspauth is the request-digest with an empty method."""
    return expected_response(params, password, method="")


_PARAM = re.compile(r'\s*([A-Za-z0-9_-]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^\s,]*)\s*,?')


def auth_params(value):
    """Parameters of a challenge, an Authorization value or
    Authentication-Info, names in lower case, quotes removed ("Digest " or
    "Basic " in front is skipped)."""
    value = re.sub(r"^\s*(Digest|Basic)\s+", "", value, flags=re.I)
    params = {}
    for match in _PARAM.finditer(value):
        quoted = match.group(3)
        params[match.group(1).lower()] = quoted if quoted is not None else match.group(2)
    return params
