# SPDX-License-Identifier: MIT
"""Shared set-up of the gateway tests: the library's files, the gateway, a
small backend, and nginx, Caddy and lighttpd in front, each configured with
the snippet the README quotes (tools/http-auth-gateway/), its @LISTEN@ and
@BACKEND@ filled in.

Every script runs inside the sandbox (CTest starts it through
http-auth-sandbox), so /etc and /run are private: the gateway's socket is
the real path of the snippets, /run/http-auth-gateway/gateway.sock.
Programs come from the environment: HTTP_AUTH_GATEWAY, SNIPPET_DIR,
NGINX_PROGRAM, CADDY_PROGRAM, LIGHTTPD_PROGRAM.
"""

import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (CONFIG_PATH, DIGEST_PATH, NONCE_DIR, PASSWD_PATH, QuietHandler, die_with_parent,
                     digest_line, free_port, passwd_line, program, read_text, require_sandbox,
                     run, secret_shown, stop_process, wait_for_port)

REALM = "gateway.example"
DIGEST_USER = ("alice", "rabbit1")
MD5_ONLY_USER = ("carol", "lettuce2")
SYSTEM_USER = ("bob", "builder")
SOCKET_DIR = "/run/http-auth-gateway"
SOCKET_PATH = SOCKET_DIR + "/gateway.sock"
TIMEOUT = 20
SERVICE_USER = "www-data"


def _service_ids():
    """uid and gid of www-data when this process may become that user (root
    outside a user namespace), else None: then the gateway and the proxies
    run as the test's own user."""
    import pwd
    try:
        entry = pwd.getpwnam(SERVICE_USER)
    except KeyError:
        return None
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
            os._exit(0)
        except OSError:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return (entry.pw_uid, entry.pw_gid) if status == 0 else None


SERVICE_IDS = _service_ids()


def give_to_service(path):
    if SERVICE_IDS is not None:
        os.chown(path, *SERVICE_IDS)


# ---- The library's files ---------------------------------------------------

def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def write_library_files(policy="basic_digest", algorithms=None):
    """The configuration, the Digest users (alice with both HA1s, carol
    with MD5 only) and the system user bob (SHA-512 crypt)."""
    os.makedirs(os.path.dirname(CONFIG_PATH), exist_ok=True)
    with open(CONFIG_PATH, "w", encoding="ascii") as f:
        f.write(f"AUTHENTICATION_POLICY={policy}\nQOP=yes\n")
        if algorithms:
            f.write(f"DIGEST_ALGORITHMS={algorithms}\n")
    os.makedirs(os.path.dirname(DIGEST_PATH), exist_ok=True)
    user, password = DIGEST_USER
    lines = (digest_line(user, REALM, password)[:-1] + ":" +
             sha256_hex(f"{user}:{REALM}:{password}") + "\n" +
             digest_line(MD5_ONLY_USER[0], REALM, MD5_ONLY_USER[1]))
    fd = os.open(DIGEST_PATH, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(lines)
    give_to_service(DIGEST_PATH)
    # The nonce directory, made at boot for the service user (tmpfiles.d).
    os.makedirs(NONCE_DIR, mode=0o700, exist_ok=True)
    give_to_service(NONCE_DIR)
    with open(PASSWD_PATH, encoding="ascii") as f:
        base = "".join(line for line in f if not line.startswith(SYSTEM_USER[0] + ":"))
    with open(PASSWD_PATH, "w", encoding="ascii") as f:
        f.write(base + passwd_line(SYSTEM_USER[0], crypt_hash(SYSTEM_USER[1])))


def crypt_hash(password, prefix="$6$"):
    """A crypt hash by the system's libcrypt: SHA-512 crypt by default."""
    import ctypes
    import secrets
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    salt = prefix + secrets.token_hex(4) + "$"
    return libcrypt.crypt(password.encode(), salt.encode()).decode()


# ---- The system log ----------------------------------------------------------

class Syslog:
    """Collects the datagrams sent to /dev/log (the sandbox's own)."""

    def __init__(self):
        try:
            os.unlink("/dev/log")
        except FileNotFoundError:
            pass
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        while True:
            data = self.sock.recv(65536)
            with self.lock:
                self.lines.append(data.decode("utf-8", "replace"))

    def text(self):
        time.sleep(0.2)
        with self.lock:
            return "\n".join(self.lines)


_syslog = None


def syslog():
    global _syslog
    if _syslog is None:
        _syslog = Syslog()
    return _syslog


# ---- The gateway -------------------------------------------------------------

class Gateway:
    """http-auth-gateway with its standard error (the library's trace lines)
    in a file."""

    def __init__(self, proxy, listen=(f"unix:{SOCKET_PATH}",), extra=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="gateway-", dir="/run")
        self.trace_path = os.path.join(self.dir, "trace.log")
        self.out_path = os.path.join(self.dir, "out.log")
        self.args = [program("HTTP_AUTH_GATEWAY"), "--proxy", proxy]
        for address in listen:
            self.args += ["--listen", address]
        self.args += list(extra)
        self.env = dict(os.environ, realm=REALM, **(env or {}))
        self.proc = None

    def start(self, timeout=10, expect_listening=True, **popen):
        os.makedirs(SOCKET_DIR, mode=0o750, exist_ok=True)
        give_to_service(SOCKET_DIR)
        if SERVICE_IDS is not None:
            popen.setdefault("user", SERVICE_IDS[0])
            popen.setdefault("group", SERVICE_IDS[1])
            popen.setdefault("extra_groups", [])
        with open(self.out_path, "w") as out, open(self.trace_path, "w") as err:
            popen.setdefault("preexec_fn", die_with_parent)
            self.proc = subprocess.Popen(self.args, stdout=out, stderr=err, env=self.env,
                                         **popen)
        if not expect_listening:
            return self
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "listening on" in read_text(self.out_path):
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the gateway did not start:\n" + self.trace()[-3000:])

    def addresses(self):
        return re.findall(r"listening on (\S+)", read_text(self.out_path))

    def trace(self):
        return read_text(self.trace_path)

    def stop(self):
        status = stop_process(self.proc) if self.proc is not None else None
        return status

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- The backend -------------------------------------------------------------

class BackendHandler(QuietHandler):
    """Answers every GET with what the proxy told it: the verified user and
    scheme, and whether the client's Authorization reached it."""

    def do_GET(self):
        # The whole body is read before the answer: a backend that answers
        # early and closes makes the proxy's write fail (502) at random.
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        body = json.dumps({"user": self.headers.get("X-Auth-User"),
                           "scheme": self.headers.get("X-Auth-Scheme"),
                           "authorization": self.headers.get("Authorization"),
                           "path": self.path}).encode()
        self.reply(200, [("Content-Type", "application/json")], body)

    do_POST = do_GET


class Backend:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BackendHandler)
        self.server.daemon_threads = True
        self.address = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ---- The proxies -------------------------------------------------------------

def snippet(name, listen, backend):
    with open(os.path.join(os.environ["SNIPPET_DIR"], name), encoding="ascii") as f:
        text = f.read()
    return text.replace("@LISTEN@", listen).replace("@BACKEND@", backend)


class Proxy:
    """A web server started with a configuration of its own in a private
    directory, on a free loopback port."""

    name = None

    def __init__(self, backend):
        self.backend = backend
        self.dir = tempfile.mkdtemp(prefix=f"{self.name}-", dir="/run")
        self.proc = None
        self.url = None

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        return path

    def command(self, port):
        raise NotImplementedError

    def start(self):
        for _ in range(5):
            port = free_port()
            self.proc = subprocess.Popen(self.command(port), stdout=subprocess.DEVNULL,
                                         stderr=open(os.path.join(self.dir, "stderr.log"), "w"),
                                         env=dict(os.environ, HOME=self.dir),
                                         preexec_fn=die_with_parent)
            if wait_for_port(port, self.proc, 15, pause=0.05):
                self.url = f"http://127.0.0.1:{port}"
                return self
            self.stop()
        raise RuntimeError(f"{self.name} did not start:\n" + self.log())

    def log(self):
        return "".join(read_text(os.path.join(self.dir, n))
                       for n in ("stderr.log", "error.log"))

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
        self.proc = None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx(Proxy):
    name = "nginx"

    def command(self, port):
        server = snippet("nginx.conf", f"127.0.0.1:{port}", self.backend.address)
        self.write("site.conf", server)
        d = self.dir
        # The workers (the service user) keep request bodies in d/body.
        os.chmod(d, 0o755)
        give_to_service(d)
        user = SERVICE_USER if SERVICE_IDS is not None else "root"
        conf = self.write("nginx.conf", f"""
user {user} {user};
daemon off;
master_process on;
worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    include {d}/site.conf;
}}
""")
        return [program("NGINX_PROGRAM"), "-p", d, "-c", conf]


class Caddy(Proxy):
    name = "caddy"

    def command(self, port):
        site = snippet("Caddyfile", f"127.0.0.1:{port}", self.backend.address)
        self.write("site.caddy", site)
        d = self.dir
        conf = self.write("Caddyfile", f"""{{
	admin off
	auto_https off
	storage file_system {d}/data
}}
import {d}/site.caddy
""")
        return [program("CADDY_PROGRAM"), "run", "--config", conf, "--adapter", "caddyfile"]


# The backend behind lighttpd: a CGI program that reports what lighttpd's
# environment told it, in the JSON of BackendHandler, and hands the
# Authentication-Info value on to the client.
ECHO_CGI = """#!/usr/bin/python3
import json, os, sys
info = os.environ.get("AUTHENTICATION_INFO")
head = "Status: 200 OK\\r\\nContent-Type: application/json\\r\\n"
if info:
    head += "Authentication-Info: " + info + "\\r\\n"
body = json.dumps({"user": os.environ.get("REMOTE_USER"),
                   "scheme": os.environ.get("AUTH_TYPE"),
                   "authorization": os.environ.get("HTTP_AUTHORIZATION"),
                   "path": os.environ.get("REQUEST_URI")})
sys.stdout.write(head + "\\r\\n" + body)
"""


class Lighttpd(Proxy):
    """lighttpd with the FastCGI authorizer snippet; its backend is the CGI
    program above (the backend object passed in is not used)."""

    name = "lighttpd"

    def command(self, port):
        # lighttpd opens its logs and runs the CGI program as the service user.
        os.chmod(self.dir, 0o755)
        give_to_service(self.dir)
        cgi = self.write("echo.cgi", ECHO_CGI)
        os.chmod(cgi, 0o755)
        site = snippet("lighttpd.conf", f"127.0.0.1:{port}", cgi)
        self.write("site.conf", site)
        d = self.dir
        user = ""
        if SERVICE_IDS is not None:
            user = f'server.username = "{SERVICE_USER}"\nserver.groupname = "{SERVICE_USER}"\n'
        conf = self.write("lighttpd.conf", f"""
server.document-root = "{d}"
server.bind = "127.0.0.1"
server.port = {port}
server.pid-file = "{d}/lighttpd.pid"
server.errorlog = "{d}/error.log"
server.breakagelog = "{d}/cgi-stderr.log"
{user}include "{d}/site.conf"
""")
        return [program("LIGHTTPD_PROGRAM"), "-D", "-f", conf]


# ---- Test classes --------------------------------------------------------------

class GatewayTestCase(unittest.TestCase):
    """Starts the library's files, one gateway, the backend and the class's
    proxy; stops them afterwards. The gateway must stop cleanly and its
    trace must show no password."""

    PROXY = Nginx
    GATEWAY_PROXY = "nginx"
    POLICY = "basic_digest"
    ALGORITHMS = None

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        syslog()
        write_library_files(cls.POLICY, cls.ALGORITHMS)
        cls.gateway = Gateway(cls.GATEWAY_PROXY).start()
        cls.backend = Backend()
        cls.proxy = cls.PROXY(cls.backend).start()
        cls.url = cls.proxy.url

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.backend.stop()
        status = cls.gateway.stop()
        trace = cls.gateway.trace()
        proxy_log = cls.proxy.log()
        cls.proxy.cleanup()
        cls.gateway.cleanup()
        if status != 0:
            raise AssertionError(f"the gateway exited with {status}:\n{trace[-3000:]}")
        for user in (DIGEST_USER, MD5_ONLY_USER):
            secret = secret_shown(trace, user, SYSTEM_USER)
            if secret is not None:
                raise AssertionError(f"a trace line shows the secret {secret!r}")
        report = re.search(r"^.*(Sanitizer|runtime error).*$", trace, re.M)
        if report:
            raise AssertionError("the gateway failed: " + report.group(0) + "\n" + proxy_log)


def main():
    require_sandbox()
    unittest.main(verbosity=2)
