# SPDX-License-Identifier: MIT
"""Real servers and proxies for the client interoperability tests.

Every test script runs inside the sandbox launcher (CTest starts it through
http-auth-sandbox), so /etc and /run are private. Each server gets a
directory of its own under /run with its configuration, password files,
pid file and logs, listens on a free port of 127.0.0.1, and is stopped when
the test ends (and killed with the test if CTest gives up on it).

The example client comes from the environment variable HTTP_CLIENT. It is
given its passwords in files (never on the command line) and prints what it
sends and receives; run_client parses that.
"""

import hashlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
# Re-exported for the test scripts: they use them as servers.<name>.
from harness import (auth_params as _value_params, die_with_parent, digest_line,
                     expected_response, expected_rspauth, free_port, md5_hex, program,
                     read_text, stop_process, wait_for_port)

REALM = "client-interop"
# 49 characters: longer than the 39 that the library's own server side
# keeps, as long as realms that real servers are given.
LONG_REALM = "firmware-updates.device-management@vendor.example"
assert len(LONG_REALM) == 49


def require_sandbox():
    harness.require_sandbox("these tests start servers with private /etc and /run: "
                            "run them through http-auth-sandbox")


def hash_hex(algorithm, text):
    """H of RFC 7616 section 3.3 for an algorithm directive ("" or None:
    MD5), computed with hashlib."""
    name = (algorithm or "MD5").upper()
    if name.startswith("SHA-512-256"):
        return hashlib.new("sha512_256", text.encode()).hexdigest()
    if name.startswith("SHA-256"):
        return hashlib.sha256(text.encode()).hexdigest()
    return md5_hex(text)


class Server:
    """One server process with its own directory. Subclasses write the
    configuration (configure) and name the command (command)."""

    NAME = "server"
    RUN_USER = "www-data"  # the account a server started as root switches to
    START_TIMEOUT = 20

    def __init__(self, **settings):
        self.settings = settings
        self.dir = tempfile.mkdtemp(prefix=f"{self.NAME}-", dir="/run")
        os.chmod(self.dir, 0o755)
        self.port = None
        self.proc = None
        self.as_root = os.geteuid() == 0

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, text, mode=0o644):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def hand_over(self):
        """A server started as root reads its files as RUN_USER."""
        if not self.as_root:
            return
        account = pwd.getpwnam(self.RUN_USER)
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, account.pw_uid, account.pw_gid)

    def start(self):
        for _ in range(3):  # another process may take the free port first
            self.port = free_port()
            self.configure()
            self.hand_over()
            log = open(self.path("console.log"), "w")
            self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, cwd=self.dir,
                                         preexec_fn=die_with_parent)
            log.close()
            if wait_for_port(self.port, self.proc, self.START_TIMEOUT):
                return self
            self.stop()
        raise RuntimeError(f"{self.NAME} did not start:\n{self.logs()}")

    def stop(self, timeout=15):
        if self.proc is None:
            return
        stop_process(self.proc, timeout, self.STOP_SIGNAL)
        self.proc = None

    STOP_SIGNAL = signal.SIGTERM

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def log_size(self, name):
        """Where the log NAME ends now: log_since(name, mark) reads on from
        there."""
        try:
            return os.path.getsize(self.path(name))
        except FileNotFoundError:
            return 0

    def log_since(self, name, mark):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                f.seek(mark)
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines_since(self, name, mark, count=None, timeout=10, containing=""):
        """The lines written to the log NAME after mark (that hold the text
        containing); with count, waits until there are that many (lighttpd
        writes its access log a little later)."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [line for line in self.log_since(name, mark).splitlines()
                     if containing in line]
            if count is None or len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.1)

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".log"):
                out.append(f"--- {self.NAME} {name} ---\n{read_text(self.path(name))[-4000:]}")
        return "\n".join(out)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def htpasswd_text(users):
    """An htpasswd file (Apache MD5, "$apr1$") made by htpasswd from
    apache2-utils; the passwords go through its standard input."""
    path = tempfile.mktemp(dir="/run")
    try:
        for i, (user, password) in enumerate(users):
            flags = "-ci" if i == 0 else "-i"
            subprocess.run(["htpasswd", flags, "-m", path, user], input=password + "\n",
                           text=True, capture_output=True, check=True, timeout=20)
        return read_text(path)
    finally:
        if os.path.exists(path):
            os.unlink(path)


# ---- Apache httpd ----------------------------------------------------------

class Apache(Server):
    """Apache httpd with mod_auth_digest and mod_auth_basic. settings:
    digest_users and basic_users, (name, password) pairs. Pages:
      /digest/page.txt   Digest, MD5, qop auth, long nonce lifetime, nc checked
      /longrealm/page.txt the same with the realm LONG_REALM (49 characters)
      /next/page.txt     Digest whose nonces live so briefly (20 s) that every
                         response carries a nextnonce
      /stale/page.txt    the same with nonces of 2 s, which a pause outlives
      /open/page.txt     no authentication (an origin behind a proxy)
      /basic/page.txt    Basic
    """

    NAME = "apache"
    MODULES = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
               "auth_basic", "auth_digest"]

    def configure(self):
        for area in ("digest", "longrealm", "next", "stale", "open", "basic"):
            self.write(f"htdocs/{area}/page.txt", f"{area} page\n")
        for name, realm in (("htdigest", REALM), ("htdigest-long", LONG_REALM)):
            self.write(name, "".join(digest_line(u, realm, p)
                                     for u, p in self.settings.get("digest_users", [])), 0o600)
        self.write("htpasswd", htpasswd_text(self.settings.get("basic_users", [])), 0o600)
        modules = "".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so\n"
                          for m in self.MODULES)
        user = "User www-data\nGroup www-data\n" if self.as_root else ""
        d = self.dir
        self.write("httpd.conf", f"""{modules}
ServerRoot "{d}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile "{d}/httpd.pid"
DefaultRuntimeDir "{d}"
Mutex file:{d} default
ErrorLog "{d}/error.log"
LogLevel info auth_digest:debug
LogFormat "%h %u \\"%r\\" %>s" interop
CustomLog "{d}/access.log" interop
# Every Authorization field received, "-" for none.
LogFormat "%{{Authorization}}i" authorization
CustomLog "{d}/authorization.log" authorization
{user}KeepAlive On
MaxKeepAliveRequests 100
KeepAliveTimeout 15
DocumentRoot "{d}/htdocs"
AuthDigestShmemSize 64K

<Directory "{d}/htdocs">
    Require all denied
</Directory>
<Directory "{d}/htdocs/digest">
    AuthType Digest
    AuthName "{REALM}"
    AuthDigestProvider file
    AuthUserFile "{d}/htdigest"
    AuthDigestQop auth
    AuthDigestNonceLifetime 600
    AuthDigestNcCheck On
    Require valid-user
</Directory>
<Directory "{d}/htdocs/longrealm">
    AuthType Digest
    AuthName "{LONG_REALM}"
    AuthDigestProvider file
    AuthUserFile "{d}/htdigest-long"
    AuthDigestQop auth
    AuthDigestNonceLifetime 600
    AuthDigestNcCheck On
    Require valid-user
</Directory>
<Directory "{d}/htdocs/next">
    AuthType Digest
    AuthName "{REALM}"
    AuthDigestProvider file
    AuthUserFile "{d}/htdigest"
    AuthDigestQop auth
    AuthDigestNonceLifetime 20
    Require valid-user
</Directory>
<Directory "{d}/htdocs/stale">
    AuthType Digest
    AuthName "{REALM}"
    AuthDigestProvider file
    AuthUserFile "{d}/htdigest"
    AuthDigestQop auth
    AuthDigestNonceLifetime 2
    Require valid-user
</Directory>
<Directory "{d}/htdocs/open">
    Require all granted
</Directory>
<Directory "{d}/htdocs/basic">
    AuthType Basic
    AuthName "{REALM}"
    AuthBasicProvider file
    AuthUserFile "{d}/htpasswd"
    Require valid-user
</Directory>
""")

    def command(self):
        return ["/usr/sbin/apache2", "-f", self.path("httpd.conf"), "-DFOREGROUND"]


# ---- lighttpd --------------------------------------------------------------

class Lighttpd(Server):
    """lighttpd with mod_auth: /digest/page.txt (Digest, MD5, htdigest file),
    /basic/page.txt (Basic, htpasswd file), /multi/page.txt (Digest with
    "algorithm" => "SHA-256|MD5": one challenge per algorithm, SHA-256
    first), /sha256/page.txt ("SHA-256") and /sha512/page.txt
    ("SHA-512-256"); the last three with the plain backend, which serves
    every algorithm, from the digest users."""

    NAME = "lighttpd"

    def configure(self):
        for area in ("digest", "basic", "multi", "sha256", "sha512"):
            self.write(f"htdocs/{area}/page.txt", f"{area} page\n")
        self.write("plain", "".join(f"{u}:{p}\n"
                                    for u, p in self.settings.get("digest_users", [])), 0o600)
        self.write("htdigest", "".join(digest_line(u, REALM, p)
                                       for u, p in self.settings.get("digest_users", [])),
                   0o600)
        self.write("htpasswd", htpasswd_text(self.settings.get("basic_users", [])), 0o600)
        d = self.dir
        user = 'server.username = "www-data"\nserver.groupname = "www-data"\n' \
            if self.as_root else ""
        self.write("lighttpd.conf", f"""server.modules = ("mod_auth", "mod_authn_file", "mod_accesslog")
server.document-root = "{d}/htdocs"
server.bind = "127.0.0.1"
server.port = {self.port}
server.pid-file = "{d}/lighttpd.pid"
server.errorlog = "{d}/error.log"
accesslog.filename = "{d}/access.log"
accesslog.format = "%h %u \\"%r\\" %>s \\"%{{Authorization}}i\\""
{user}server.max-keep-alive-requests = 100
$HTTP["url"] =~ "^/digest/" {{
    auth.backend = "htdigest"
    auth.backend.htdigest.userfile = "{d}/htdigest"
    auth.require = ( "" => ( "method" => "digest", "realm" => "{REALM}",
                             "algorithm" => "MD5", "require" => "valid-user" ) )
}}
$HTTP["url"] =~ "^/multi/" {{
    auth.backend = "plain"
    auth.backend.plain.userfile = "{d}/plain"
    auth.require = ( "" => ( "method" => "digest", "realm" => "{REALM}",
                             "algorithm" => "SHA-256|MD5", "require" => "valid-user" ) )
}}
$HTTP["url"] =~ "^/sha256/" {{
    auth.backend = "plain"
    auth.backend.plain.userfile = "{d}/plain"
    auth.require = ( "" => ( "method" => "digest", "realm" => "{REALM}",
                             "algorithm" => "SHA-256", "require" => "valid-user" ) )
}}
$HTTP["url"] =~ "^/sha512/" {{
    auth.backend = "plain"
    auth.backend.plain.userfile = "{d}/plain"
    auth.require = ( "" => ( "method" => "digest", "realm" => "{REALM}",
                             "algorithm" => "SHA-512-256", "require" => "valid-user" ) )
}}
$HTTP["url"] =~ "^/basic/" {{
    auth.backend = "htpasswd"
    auth.backend.htpasswd.userfile = "{d}/htpasswd"
    auth.require = ( "" => ( "method" => "basic", "realm" => "{REALM}",
                             "require" => "valid-user" ) )
}}
""")

    def command(self):
        return ["/usr/sbin/lighttpd", "-D", "-f", self.path("lighttpd.conf")]


# ---- libmicrohttpd -----------------------------------------------------------

class MhdDigest(Server):
    """mhd_digest_server: libmicrohttpd's own Digest check, /md5/page.txt
    (MD5) and /sha256/page.txt (SHA-256), qop auth, for the one user of
    settings["user"]. requests.log has a line "METHOD URL AUTHORIZATION"
    per request ("-" for no Authorization field)."""

    NAME = "mhd"

    def configure(self):
        user, password = self.settings["user"]
        self.write("users", f"{user}:{password}\n", 0o600)

    def command(self):
        return [program("MHD_DIGEST_SERVER"), str(self.port), self.path("users"),
                self.path("requests.log")]


# ---- squid -----------------------------------------------------------------

class Squid(Server):
    """squid as a forward proxy that demands proxy authentication. settings:
    schemes ("basic", "digest" or both, in the order offered), basic_users,
    digest_users."""

    NAME = "squid"
    RUN_USER = "proxy"
    START_TIMEOUT = 30
    # SIGINT: shut down at once (SIGTERM waits for shutdown_lifetime).
    STOP_SIGNAL = signal.SIGINT

    def configure(self):
        d = self.dir
        self.write("squid.htpasswd", htpasswd_text(self.settings.get("basic_users", [])), 0o600)
        self.write("squid.htdigest", "".join(digest_line(u, REALM, p)
                                             for u, p in self.settings.get("digest_users", [])),
                   0o600)
        self.write("mime.conf", "")
        self.write("errorpage.css", "")
        params = {
            "basic": f"""auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/squid.htpasswd
auth_param basic children 2
auth_param basic realm {REALM}
""",
            "digest": f"""auth_param digest program /usr/lib/squid/digest_file_auth -c {d}/squid.htdigest
auth_param digest children 2
auth_param digest realm {REALM}
auth_param digest nonce_max_count 50
auth_param digest check_nonce_count on
""",
        }
        auth = "".join(params[s] for s in self.settings.get("schemes", ["basic"]))
        user = "cache_effective_user proxy\ncache_effective_group proxy\n" if self.as_root else ""
        self.write("squid.conf", f"""http_port 127.0.0.1:{self.port}
{auth}{user}pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
cache_store_log none
cache deny all
cache_mem 4 MB
coredump_dir {d}
visible_hostname client-interop.test
pinger_enable off
netdb_filename none
mime_table {d}/mime.conf
err_page_stylesheet {d}/errorpage.css
error_directory /usr/share/squid-langpack/templates
icon_directory /usr/share/squid/icons
dns_nameservers 127.0.0.1
shutdown_lifetime 1 seconds
acl authenticated proxy_auth REQUIRED
http_access deny !localhost
http_access allow authenticated
http_access deny all
""")

    def command(self):
        return ["/usr/sbin/squid", "-N", "-f", self.path("squid.conf")]


# ---- The client ------------------------------------------------------------

def auth_params(line):
    """Directives of a Digest header line ("Name: " in front is skipped),
    names in lower case, quotes removed."""
    return _value_params(line.split(": ", 1)[1] if ": " in line else line)


def expected_response(params, password, method="GET", session_key=None, user=None):
    """RFC 2617 section 3.2.2.1 (RFC 7616 section 3.4.1 with the line's
    algorithm as H), computed here from the password: the request-digest of
    a Digest line's directives. session_key: the "-sess" A1 hash to use
    (else H(user:realm:password)). user: the user name when the line names
    the user by its hash."""
    h = lambda text: hash_hex(params.get("algorithm"), text)
    ha1 = session_key or h(f"{user or params['username']}:{params['realm']}:{password}")
    ha2 = h(f"{method}:{params['uri']}")
    if "qop" in params:
        return h(f"{ha1}:{params['nonce']}:{params['nc']}:{params['cnonce']}:"
                 f"{params['qop']}:{ha2}")
    return h(f"{ha1}:{params['nonce']}:{ha2}")


def expected_rspauth(params, password):
    """RFC 2617 section 3.2.3: rspauth is the request-digest with an empty
    method."""
    return expected_response(params, password, method="")


class ClientRun:
    """What one run of the example client printed."""

    def __init__(self, proc, lines=None):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.lines = proc.stdout.splitlines() if lines is None else lines

    def of_url(self, url):
        """The same for the requests to url alone (of a run with several
        URLs): the lines from each "fetch N: url" to the next fetch."""
        lines, mine = [], False
        for line in self.lines:
            if line.startswith("fetch "):
                mine = line.split(": ", 1)[1] == url
            if mine:
                lines.append(line)
        return ClientRun(self, lines)

    def sent(self, header):
        """The lines sent with this header name, in order."""
        prefix = f"> {header}: "
        return [line[2:] for line in self.lines if line.startswith(prefix)]

    def digest_sent(self, header="Authorization"):
        return [auth_params(line) for line in self.sent(header) if ": Digest " in line]

    def statuses(self):
        return [int(line.split()[2]) for line in self.lines
                if line.startswith("< HTTP/") and len(line.split()) > 2]

    def final_statuses(self):
        return [int(m.group(1)) for m in
                (re.match(r"^request \d+: (\d+)$", line) for line in self.lines) if m]

    def auth_infos(self):
        return [auth_params(line[len("< Authentication-Info:"):]) for line in self.lines
                if line.startswith("< Authentication-Info:")]

    def challenges(self, header="WWW-Authenticate"):
        """The challenges answered, each as the library collected it."""
        prefix = f"< {header}:"
        return [line[2:] for line in self.lines if line.startswith(prefix)]

    def bodies(self):
        return [line[2:] for line in self.lines if line.startswith("= ")]

    def connections(self):
        for line in self.lines:
            if line.startswith("connections: "):
                return int(line.split()[1])
        return None

    def __str__(self):
        return f"exit {self.returncode}\n{self.stdout}\n{self.stderr}"


class ClientTestCase(unittest.TestCase):
    """Runs the example client; keeps the servers' logs for a failure."""

    servers = []

    def run_client(self, url, user=None, password=None, proxy=None, proxy_user=None,
                   proxy_password=None, count=1, pause=0, timeout=60, options=()):
        """Runs the client on url (or a list of URLs, fetched in turn)."""
        secrets = tempfile.mkdtemp(prefix="client-", dir="/run")
        try:
            cmd = [program("HTTP_CLIENT"), "--count", str(count), "--pause", str(pause)]
            for flag, name, secret in (("", user, password),
                                       ("proxy-", proxy_user, proxy_password)):
                if name is None:
                    continue
                path = os.path.join(secrets, flag + "password")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                with os.fdopen(fd, "w") as f:
                    f.write(secret + "\n")
                cmd += [f"--{flag}user", name, f"--{flag}password-file", path]
            if proxy:
                cmd += ["--proxy", proxy]
            cmd += list(options)
            cmd += [url] if isinstance(url, str) else list(url)
            proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                                  preexec_fn=die_with_parent, check=False)
        finally:
            shutil.rmtree(secrets, ignore_errors=True)
        run = ClientRun(proc)
        print(f"$ {' '.join(cmd)}\n{run}")
        return run

    def assertFetched(self, run, count=1):
        self.assertEqual(run.returncode, 0, f"{run}\n{self.server_logs()}")
        self.assertEqual(run.final_statuses(), [200] * count, str(run))

    def assertResponsesMatch(self, lines, password):
        """Every Digest line carries the response that RFC 2617 gives for
        its directives and the password."""
        self.assertTrue(lines)
        for params in lines:
            self.assertEqual(params["response"], expected_response(params, password), params)

    def server_logs(self):
        return "\n".join(s.logs() for s in self.servers)


class ReferenceServerTestCase(ClientTestCase):
    """Runs SERVER, a reference server written in a test (an
    http.server.ThreadingHTTPServer on a free port of 127.0.0.1), in a
    thread for the test class; url is PATH on it."""

    SERVER = None
    PATH = "/"

    @classmethod
    def setUpClass(cls):
        require_sandbox()
        cls.server = cls.SERVER()
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}{cls.PATH}"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
