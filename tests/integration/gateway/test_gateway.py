# SPDX-License-Identifier: MIT
"""The gateway itself, without a proxy: faulty and hostile sub-requests
(HTTP and FastCGI), its limits against stalled peers, where it may listen,
its socket file, socket activation, nonces shared by two instances, a full
/run, and SIGHUP."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

import fastcgi_client
import gateway_env
from gateway_env import (DIGEST_USER, NONCE_DIR, REALM, SOCKET_PATH, SYSTEM_USER, TIMEOUT,
                         Gateway, write_library_files)
from harness import DIGEST_PATH, auth_params, digest_response, free_port, rspauth, run

NGINX = ("X-Original-URI", "X-Original-Method")
# Whether this build has the FastCGI side (libfcgi).
FASTCGI = os.environ.get("GATEWAY_FASTCGI", "1") == "1"
NO_FASTCGI = "the gateway is built without FastCGI (Debian: libfcgi-dev)"
FORWARDED = ("X-Forwarded-Uri", "X-Forwarded-Method")


def ask(headers, path=SOCKET_PATH, target="/auth"):
    """One request to the gateway on its Unix socket; returns the status and
    the headers (names in lower case, lists of values)."""
    request = f"GET {target} HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n"
    for name, value in headers:
        request += f"{name}: {value}\r\n"
    return exchange(request.encode() + b"\r\n", path)


def exchange(data, path=SOCKET_PATH, timeout=TIMEOUT):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return int(head[0].split()[1]), fields


def forwarded(uri="/page", method="GET", names=NGINX, authorization=None):
    headers = [(names[0], uri), (names[1], method)]
    if authorization is not None:
        headers.append(("Authorization", authorization))
    return headers


def digest_answer(challenge, user, uri, method="GET", nc="00000001", cnonce="0a4f113b"):
    """An MD5 Digest Authorization value for a challenge (RFC 2617 3.2.2)."""
    nonce = auth_params(challenge)["nonce"]
    response = digest_response(user[0], REALM, user[1], method, uri, nonce, nc, cnonce)
    return (f'Digest username="{user[0]}", realm="{REALM}", nonce="{nonce}", uri="{uri}", '
            f'qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"')


class Requests(unittest.TestCase):
    """One gateway (--proxy nginx) for faulty and hostile sub-requests."""

    @classmethod
    def setUpClass(cls):
        gateway_env.syslog()
        write_library_files()
        cls.gateway = Gateway("nginx").start()

    @classmethod
    def tearDownClass(cls):
        status = cls.gateway.stop()
        trace = cls.gateway.trace()
        cls.gateway.cleanup()
        if status != 0:
            raise AssertionError(f"the gateway exited with {status}:\n{trace[-3000:]}")
        report = re.search(r"^.*(Sanitizer|runtime error).*$", trace, re.M)
        if report:
            raise AssertionError("the gateway failed: " + report.group(0))

    def assert_alive(self):
        status, fields = ask(forwarded())
        self.assertEqual(status, 401)
        self.assertEqual(len(fields["www-authenticate"]), 2)

    def test_without_the_forwarded_headers_400_and_logged(self):
        cases = {
            "none": [],
            "uri only": [("X-Original-URI", "/page")],
            "method only": [("X-Original-Method", "GET")],
            "empty uri": [("X-Original-URI", ""), ("X-Original-Method", "GET")],
            "uri twice": [("X-Original-URI", "/a"), ("X-Original-URI", "/b"),
                          ("X-Original-Method", "GET")],
            "another proxy's names": forwarded(names=FORWARDED),
            "two Authorization fields": forwarded() + [("Authorization", "Basic eDp5"),
                                                       ("Authorization", "Basic eDp5")],
        }
        for name, headers in cases.items():
            with self.subTest(case=name):
                status, fields = ask(headers)
                self.assertEqual(status, 400)
                self.assertNotIn("x-auth-user", fields)
        self.assertIn("Refused a request without exactly one X-Original-URI and one "
                      "X-Original-Method header", gateway_env.syslog().text())
        self.assert_alive()

    def test_challenge_then_digest_login(self):
        status, fields = ask(forwarded("/page?q=1"))
        self.assertEqual(status, 401)
        challenges = fields["www-authenticate"]
        self.assertTrue(challenges[0].startswith("Digest "), challenges)
        self.assertEqual(challenges[1], f'Basic realm="{REALM}"')
        answer = digest_answer(challenges[0], DIGEST_USER, "/page?q=1")
        status, fields = ask(forwarded("/page?q=1", authorization=answer))
        self.assertEqual(status, 200)
        self.assertEqual(fields["x-auth-user"], ["alice"])
        self.assertEqual(fields["x-auth-scheme"], ["Digest"])
        info = auth_params(fields["authentication-info"][0])
        self.assertEqual(info["nc"], "00000001")
        # The same line again: a replay.
        status, fields = ask(forwarded("/page?q=1", authorization=answer))
        self.assertEqual(status, 401)

    def test_uri_of_another_resource_400(self):
        _, fields = ask(forwarded("/a"))
        answer = digest_answer(fields["www-authenticate"][0], DIGEST_USER, "/a")
        for uri, method in [("/b", "GET"), ("/a/../b", "GET")]:
            with self.subTest(uri=uri):
                status, fields = ask(forwarded(uri, method, authorization=answer))
                self.assertEqual(status, 400)
                self.assertNotIn("x-auth-user", fields)
        # The method is part of the digest: a wrong one is a wrong answer.
        status, _ = ask(forwarded("/a", "POST", authorization=answer))
        self.assertEqual(status, 401)

    def test_basic(self):
        status, fields = ask(forwarded(authorization="Basic Ym9iOmJ1aWxkZXI="))
        self.assertEqual(status, 200)
        self.assertEqual((fields["x-auth-user"], fields["x-auth-scheme"]), (["bob"], ["Basic"]))
        self.assertNotIn("authentication-info", fields)
        status, _ = ask(forwarded(authorization="Basic Ym9iOndyb25n"))
        self.assertEqual(status, 401)

    def test_survives_hostile_requests(self):
        hostile = [
            b"\x00\xff\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX-Original-URI: " + b"a" * 70000 + b"\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * 5000 + b"\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
            b"X-Original-URI: /\r\nX-Original-Method: GET\r\n\r\nabcde",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            b"X-Original-URI: /\r\nX-Original-Method: GET\r\n\r\nzz\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX-Original-URI: /\r\nX-Original-Method: GET\r\n"
            b"Authorization: Digest " + b'username="' * 3000 + b"\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX-Original-URI: /\x01\r\nX-Original-Method: G\x7fT\r\n"
            b"Authorization: Basic =====\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\n",  # never ends: closed by the client
        ]
        for data in hostile:
            with self.subTest(data=data[:40]):
                try:
                    exchange(data, timeout=3)
                except (ConnectionError, IndexError, ValueError, socket.timeout):
                    pass
                self.assert_alive()


class HttpLimits(unittest.TestCase):
    """What a stalled or hostile HTTP peer can hold."""

    def start(self, **popen):
        write_library_files()
        self.gateway = Gateway("nginx")
        self.addCleanup(self.gateway.cleanup)
        self.addCleanup(self.gateway.stop)
        return self.gateway.start(**popen)

    def test_answer_before_the_body(self):
        """A sub-request that announces a body gets its answer at once; the
        body is never awaited, and the connection closes."""
        self.start()
        head = ("GET /auth HTTP/1.1\r\nHost: gateway\r\nContent-Length: 1000000000\r\n"
                "X-Original-URI: /big\r\nX-Original-Method: POST\r\n\r\n")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(SOCKET_PATH)
            s.sendall(head.encode() + b"x" * 1000)
            reply = b""
            while True:
                chunk = s.recv(65536)  # a time-out here fails the test
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:100])

    def test_silent_connection_closed(self):
        """A header that never ends is dropped after the 15 s idle time."""
        self.start()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(SOCKET_PATH)
            s.sendall(b"GET /auth HTTP/1.1\r\nHost: gateway\r\n")
            started = time.monotonic()
            while s.recv(65536):
                pass
            waited = time.monotonic() - started
        self.assertGreater(waited, 10)
        self.assertLess(waited, 25)

    def test_connections_leave_descriptors_for_the_library(self):
        """With 200 descriptors, a flood of idle connections takes at most
        the limit less 64: the user files can still be read again, and a
        kept connection logs in as the user just added."""
        import resource

        def small_limit():
            gateway_env.die_with_parent()
            resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))

        self.start(preexec_fn=small_limit)
        kept = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(kept.close)
        kept.settimeout(TIMEOUT)
        kept.connect(SOCKET_PATH)

        def on_kept(headers):
            request = "GET /auth HTTP/1.1\r\nHost: gateway\r\n"
            request += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
            kept.sendall(request.encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                reply += kept.recv(65536)
            head, _, rest = reply.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields.setdefault(name.strip().lower(), []).append(value.strip())
            size = int(fields.get("content-length", ["0"])[0])
            while len(rest) < size:
                rest += kept.recv(65536)
            return int(lines[0].split()[1]), fields

        # The kept connection is served before the flood.
        status, fields = on_kept(forwarded("/flood"))
        self.assertEqual(status, 401)
        log_before = len(gateway_env.syslog().text())
        flood = []
        self.addCleanup(lambda: [c.close() for c in flood])
        for _ in range(300):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(SOCKET_PATH)
            except (BlockingIOError, ConnectionRefusedError, OSError):
                pass
            flood.append(c)
        time.sleep(0.5)
        # A new user and SIGHUP: the files are read again at the next
        # request, which needs descriptors.
        dave = ("dave", "pebbles9")
        with open(DIGEST_PATH, "a", encoding="ascii") as f:
            f.write(gateway_env.digest_line(dave[0], REALM, dave[1]))
        self.gateway.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        answer = digest_answer(fields["www-authenticate"][0], dave, "/flood")
        status, fields = on_kept(forwarded("/flood", authorization=answer))
        log = gateway_env.syslog().text()[log_before:]
        self.assertEqual(status, 200, log)
        self.assertEqual(fields["x-auth-user"], ["dave"])
        self.assertNotIn("Could not", log)


FCGI_SOCKET = "/run/http-auth-gateway/fcgi.sock"


def fcgi_params(uri="/page", method="GET", authorization=None):
    params = [("REQUEST_URI", uri), ("REQUEST_METHOD", method), ("GATEWAY_INTERFACE", "CGI/1.1"),
              ("HTTP_HOST", "device")]
    if authorization is not None:
        params.append(("HTTP_AUTHORIZATION", authorization))
    return params


@unittest.skipUnless(FASTCGI, NO_FASTCGI)
class FastCgiRequests(unittest.TestCase):
    """One gateway (--proxy lighttpd) asked as a FastCGI authorizer."""

    @classmethod
    def setUpClass(cls):
        gateway_env.syslog()
        write_library_files()
        cls.gateway = Gateway("lighttpd", listen=(f"unix:{FCGI_SOCKET}",)).start()

    @classmethod
    def tearDownClass(cls):
        started = time.monotonic()
        status = cls.gateway.stop()
        stopped_in = time.monotonic() - started
        trace = cls.gateway.trace()
        cls.gateway.cleanup()
        if status != 0:
            raise AssertionError(f"the gateway exited with {status}:\n{trace[-3000:]}")
        # Each worker sees the stop within its 2 s wait.
        if stopped_in > 5:
            raise AssertionError(f"the gateway took {stopped_in:.1f} s to stop")
        report = re.search(r"^.*(Sanitizer|runtime error).*$", trace, re.M)
        if report:
            raise AssertionError("the gateway failed: " + report.group(0))

    def ask(self, params, **kwargs):
        answer = fastcgi_client.ask(params, FCGI_SOCKET, **kwargs)
        self.assertIsNotNone(answer, "no FastCGI answer")
        return answer

    def assert_alive(self):
        status, fields, _ = self.ask(fcgi_params())
        self.assertEqual(status, 401)
        self.assertEqual(len(fields["www-authenticate"]), 2)

    def test_challenge_then_digest_login(self):
        status, fields, body = self.ask(fcgi_params("/page?q=1"))
        self.assertEqual((status, body), (401, "401 Unauthorized\n"))
        challenges = fields["www-authenticate"]
        self.assertTrue(challenges[0].startswith("Digest "), challenges)
        self.assertEqual(challenges[1], f'Basic realm="{REALM}"')
        answer = digest_answer(challenges[0], DIGEST_USER, "/page?q=1")
        status, fields, _ = self.ask(fcgi_params("/page?q=1", authorization=answer))
        self.assertEqual(status, 200)
        self.assertEqual(fields["variable-remote_user"], ["alice"])
        self.assertEqual(fields["variable-auth_type"], ["Digest"])
        info = auth_params(fields["variable-authentication_info"][0])
        self.assertEqual((info["qop"], info["nc"], info["cnonce"]), ("auth", "00000001", "0a4f113b"))
        self.assertEqual(info["rspauth"], rspauth(DIGEST_USER[0], REALM, DIGEST_USER[1],
                                                  auth_params(answer)["nonce"], "00000001",
                                                  "0a4f113b", "auth", "/page?q=1"))
        # The same line again: a replay.
        status, fields, _ = self.ask(fcgi_params("/page?q=1", authorization=answer))
        self.assertEqual(status, 401)
        self.assertNotIn("variable-remote_user", fields)
        # The same line for another resource.
        status, _, body = self.ask(fcgi_params("/other", authorization=answer))
        self.assertEqual(status, 400)
        self.assertIn("do not fit this request", body)

    def test_basic(self):
        status, fields, _ = self.ask(fcgi_params(authorization="Basic Ym9iOmJ1aWxkZXI="))
        self.assertEqual(status, 200)
        self.assertEqual((fields["variable-remote_user"], fields["variable-auth_type"]),
                         (["bob"], ["Basic"]))
        self.assertNotIn("variable-authentication_info", fields)
        status, _, _ = self.ask(fcgi_params(authorization="Basic Ym9iOndyb25n"))
        self.assertEqual(status, 401)

    def test_without_the_request_params_400_and_logged(self):
        base = [("GATEWAY_INTERFACE", "CGI/1.1")]
        cases = {
            "none": base,
            "uri only": base + [("REQUEST_URI", "/page")],
            "method only": base + [("REQUEST_METHOD", "GET")],
            "empty uri": base + [("REQUEST_URI", ""), ("REQUEST_METHOD", "GET")],
            "uri twice": base + [("REQUEST_URI", "/a"), ("REQUEST_URI", "/b"),
                                 ("REQUEST_METHOD", "GET")],
            "nginx's header names": base + [("HTTP_X_ORIGINAL_URI", "/"),
                                            ("HTTP_X_ORIGINAL_METHOD", "GET")],
            "two Authorization params": fcgi_params() + [
                ("HTTP_AUTHORIZATION", "Basic Ym9iOmJ1aWxkZXI="),
                ("HTTP_AUTHORIZATION", "Basic Ym9iOmJ1aWxkZXI=")],
        }
        for name, params in cases.items():
            with self.subTest(case=name):
                status, fields, _ = self.ask(params)
                self.assertEqual(status, 400)
                self.assertNotIn("variable-remote_user", fields)
        self.assertIn("Refused a FastCGI request without exactly one REQUEST_URI and one "
                      "REQUEST_METHOD parameter", gateway_env.syslog().text())
        self.assert_alive()

    def test_survives_hostile_records(self):
        begin = fastcgi_client.record(fastcgi_client.BEGIN_REQUEST, b"\x00\x02" + b"\x00" * 6)
        huge_length = b"\x8f\xff\xff\xff\x8f\xff\xff\xff"
        hostile = {
            "garbage": b"\x00\xff" * 100,
            "HTTP instead": b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
            "params claiming 2 GiB": begin + fastcgi_client.record(fastcgi_client.PARAMS,
                                                                    huge_length + b"ab"),
            "a name length past the record": begin + fastcgi_client.record(
                fastcgi_client.PARAMS, b"\x7f\x01ab"),
            "a 60 KiB uri": fastcgi_client.request_bytes(fcgi_params("/" + "a" * 60000)),
            "control characters": fastcgi_client.request_bytes(
                fcgi_params("/\x01", "G\x7fT", "Basic =====")),
            "no params end": begin + fastcgi_client.record(
                fastcgi_client.PARAMS, fastcgi_client.encode_params(fcgi_params())),
            "nothing": b"",
        }
        for name, data in hostile.items():
            with self.subTest(case=name):
                try:
                    fastcgi_client.ask(None, FCGI_SOCKET, timeout=10, raw=data)
                except (ConnectionError, socket.timeout):
                    pass
                self.assert_alive()

    def test_silent_unix_connection_dropped(self):
        """libfcgi drops a Unix-socket connection that sends nothing for
        2 s; with every worker held that way, the next request is answered
        soon after."""
        held = [fastcgi_client.connect(FCGI_SOCKET, 10) for _ in range(4)]
        self.addCleanup(lambda: [c.close() for c in held])
        started = time.monotonic()
        self.assert_alive()
        self.assertLess(time.monotonic() - started, 8)
        for c in held:
            self.assertEqual(c.recv(100), b"")


def set_open_files(pid, soft, hard):
    """Sets the descriptor limit of the gateway as its own user would (the
    sandbox has no CAP_SYS_RESOURCE for another user's process)."""
    ids = {}
    if gateway_env.SERVICE_IDS is not None:
        ids = dict(user=gateway_env.SERVICE_IDS[0], group=gateway_env.SERVICE_IDS[1],
                   extra_groups=[])
    done = subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:{hard}"],
                          capture_output=True, text=True, timeout=TIMEOUT, check=False, **ids)
    if done.returncode != 0:
        raise AssertionError("prlimit failed: " + done.stderr)


class ControlCharacterUser(unittest.TestCase):
    """An account whose name holds a control character logs in with Basic,
    but the name never goes into a field: 500 on either side."""

    def test_answered_500(self):
        import base64
        from harness import PASSWD_PATH, passwd_line
        write_library_files()
        with open(PASSWD_PATH, "a", encoding="latin-1") as f:
            for name in ("b\x01ob", "b\x7fob"):
                f.write(passwd_line(name, gateway_env.crypt_hash("builder")))
        gateways = [Gateway("nginx").start()]
        if FASTCGI:
            gateways.append(Gateway("lighttpd", listen=(f"unix:{FCGI_SOCKET}",)).start())
        for g in gateways:
            self.addCleanup(g.cleanup)
            self.addCleanup(g.stop)
        for name in ("b\x01ob", "b\x7fob"):
            value = "Basic " + base64.b64encode(f"{name}:builder".encode("latin-1")).decode()
            with self.subTest(name=name):
                status, fields = ask(forwarded(authorization=value))
                self.assertEqual(status, 500)
                self.assertNotIn("x-auth-user", fields)
                if not FASTCGI:
                    continue
                status, fields, _ = fastcgi_client.ask(fcgi_params(authorization=value),
                                                       FCGI_SOCKET)
                self.assertEqual(status, 500)
                self.assertNotIn("variable-remote_user", fields)


@unittest.skipUnless(FASTCGI, NO_FASTCGI)
class FastCgiLimits(unittest.TestCase):
    def test_stalled_tcp_connection_dropped(self):
        write_library_files()
        port = free_port()
        gateway = Gateway("lighttpd", listen=(f"127.0.0.1:{port}",), extra=("--threads", "1"))
        self.addCleanup(gateway.cleanup)
        self.addCleanup(gateway.stop)
        gateway.start()
        data = fastcgi_client.request_bytes(fcgi_params())
        with fastcgi_client.connect(("127.0.0.1", port), 20) as s:
            s.sendall(data[:20])  # the begin record and part of the params
            started = time.monotonic()
            while s.recv(65536):
                pass
            waited = time.monotonic() - started
        self.assertLess(waited, 6)
        # The one worker is free again.
        status, _, _ = fastcgi_client.ask(fcgi_params(), ("127.0.0.1", port))
        self.assertEqual(status, 401)

    def test_out_of_descriptors_logged_and_recovered(self):
        """accept fails while no descriptor is left: logged, and the waiting
        request is answered once there is room again."""
        import resource
        gateway_env.syslog()
        write_library_files()
        gateway = Gateway("lighttpd", listen=(f"unix:{FCGI_SOCKET}",), extra=("--threads", "1"))
        self.addCleanup(gateway.cleanup)
        self.addCleanup(gateway.stop)
        gateway.start()
        pid = gateway.proc.pid
        self.assertEqual(fastcgi_client.ask(fcgi_params(), FCGI_SOCKET)[0], 401)
        with open(f"/proc/{pid}/limits", encoding="ascii") as f:
            soft, hard = re.search(r"^Max open files +(\d+) +(\d+)", f.read(), re.M).groups()
        # The limit bounds descriptor numbers: the lowest free one is refused.
        # (libfcgi closes the first request's connection once this side's
        # end is seen: wait for it.)
        time.sleep(1)
        taken = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
        set_open_files(pid, min(set(range(len(taken) + 1)) - taken), hard)
        # A worker already waiting in accept holds the descriptor it was
        # given; within its 2 s wait it starts again under the new limit.
        time.sleep(3)
        with fastcgi_client.connect(FCGI_SOCKET, 20) as s:
            s.sendall(fastcgi_client.request_bytes(fcgi_params()))
            deadline = time.monotonic() + 10
            while ("Cannot take a FastCGI request" not in gateway_env.syslog().text()
                   and time.monotonic() < deadline):
                time.sleep(0.1)
            self.assertIn(f"Cannot take a FastCGI request on unix:{FCGI_SOCKET}: Too many open "
                          "files", gateway_env.syslog().text())
            set_open_files(pid, soft, hard)
            out, ended = fastcgi_client.read_records(s)
        self.assertTrue(ended)
        self.assertIn(b"Status: 401", out)

    def test_at_most_512_workers(self):
        write_library_files()
        gateway = Gateway("lighttpd", listen=[f"unix:/run/http-auth-gateway/w{i}.sock"
                                              for i in range(3)], extra=("--threads", "200"))
        self.addCleanup(gateway.cleanup)
        gateway.start(expect_listening=False)
        self.assertEqual(gateway.proc.wait(TIMEOUT), 1)
        self.assertIn("at most 512 FastCGI workers", gateway.trace())


class StartFailures(unittest.TestCase):
    def test_threads_that_cannot_start(self):
        """Fewer processes allowed than the threads asked for: a clear
        message and exit status 1, on both sides."""
        import resource
        write_library_files()

        def few_processes():
            gateway_env.die_with_parent()
            resource.setrlimit(resource.RLIMIT_NPROC, (4, 4))

        cases = [("nginx", "libmicrohttpd could not serve")]
        if FASTCGI:
            cases.append(("lighttpd", "cannot start the FastCGI workers"))
        for proxy, message in cases:
            with self.subTest(proxy=proxy):
                # LeakSanitizer needs a thread of its own at exit.
                asan = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                gateway = Gateway(proxy, extra=("--threads", "200"), env={"ASAN_OPTIONS": asan})
                self.addCleanup(gateway.cleanup)
                gateway.start(expect_listening=False, preexec_fn=few_processes)
                self.assertEqual(gateway.proc.wait(TIMEOUT), 1, gateway.trace()[-2000:])
                self.assertIn(message, gateway.trace())
                try:
                    os.unlink(SOCKET_PATH)
                except FileNotFoundError:
                    pass


    @unittest.skipIf(FASTCGI, "this build has the FastCGI side")
    def test_lighttpd_refused_without_fastcgi(self):
        write_library_files()
        gateway = Gateway("lighttpd")
        self.addCleanup(gateway.cleanup)
        gateway.start(expect_listening=False)
        self.assertEqual(gateway.proc.wait(TIMEOUT), 1)
        self.assertIn("--proxy lighttpd: this build has no FastCGI side", gateway.trace())


class Listening(unittest.TestCase):
    """Where the gateway agrees to listen."""

    @classmethod
    def setUpClass(cls):
        write_library_files()

    def start_failing(self, *args, **popen):
        gateway = Gateway("nginx", listen=(), extra=args)
        self.addCleanup(gateway.cleanup)
        gateway.start(expect_listening=False, **popen)
        status = gateway.proc.wait(TIMEOUT)
        return status, gateway.trace()

    def test_only_loopback_addresses(self):
        for address in ["0.0.0.0:%d" % free_port(), "[::]:%d" % free_port(), "192.0.2.1:80",
                     "localhost:80", "127.0.0.1", "127.0.0.1:99999"]:
            with self.subTest(address=address):
                status, err = self.start_failing("--listen", address)
                self.assertEqual(status, 1, err)
                self.assertIn("http-auth-gateway: ", err)
        status, err = self.start_failing()
        self.assertEqual(status, 1)
        self.assertIn("nothing to listen on", err)

    def test_loopback_tcp(self):
        port = free_port()
        gateway = Gateway("caddy", listen=(f"127.0.0.1:{port}",)).start()
        self.addCleanup(gateway.cleanup)
        self.addCleanup(gateway.stop)
        self.assertEqual(gateway.addresses(), [f"127.0.0.1:{port}"])
        done = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "-H", "X-Forwarded-Uri: /", "-H", "X-Forwarded-Method: GET",
                    "-u", ":".join(SYSTEM_USER), f"http://127.0.0.1:{port}/"])
        self.assertEqual(done.stdout, "200")

    def test_socket_file(self):
        """Made with the mode asked for; a stale socket is replaced, a live
        one or another file is left alone."""
        gateway = Gateway("nginx").start()
        self.assertEqual(os.stat(SOCKET_PATH).st_mode & 0o777, 0o660)
        second = Gateway("nginx")
        self.addCleanup(second.cleanup)
        second.start(expect_listening=False)
        self.assertEqual(second.proc.wait(TIMEOUT), 1)
        self.assertIn("is in use by another process", second.trace())
        gateway.proc.kill()  # leaves its socket file behind
        gateway.proc.wait()
        gateway.cleanup()
        self.assertTrue(os.path.exists(SOCKET_PATH))
        restarted = Gateway("nginx", extra=("--socket-mode", "0600")).start()
        self.assertEqual(os.stat(SOCKET_PATH).st_mode & 0o777, 0o600)
        restarted.stop()
        restarted.cleanup()
        os.unlink(SOCKET_PATH)
        with open(SOCKET_PATH, "w") as f:
            f.write("not a socket")
        self.addCleanup(os.unlink, SOCKET_PATH)
        status, err = self.start_failing("--listen", "unix:" + SOCKET_PATH)
        self.assertEqual(status, 1)
        self.assertIn("exists and is not a socket", err)

    def activated(self, address):
        """Starts the gateway with a listening TCP socket at address as
        descriptor 3 and LISTEN_PID, LISTEN_FDS as systemd sets them."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(address)
        sock.listen()
        fd = sock.fileno()

        def as_systemd():
            gateway_env.die_with_parent()
            os.dup2(fd, 3)

        gateway = Gateway("nginx", listen=())
        gateway.args = ["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" "$@"'] + gateway.args
        self.addCleanup(gateway.cleanup)
        gateway.start(expect_listening=False, pass_fds=(fd, 3), preexec_fn=as_systemd)
        return gateway, sock.getsockname()[1]

    def test_socket_activation(self):
        gateway, port = self.activated(("127.0.0.1", 0))
        self.addCleanup(gateway.stop)
        deadline = time.monotonic() + TIMEOUT
        while not gateway.addresses() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(gateway.addresses(), [f"127.0.0.1:{port}"], gateway.trace())
        done = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "-H", "X-Original-URI: /", "-H", "X-Original-Method: GET",
                    f"http://127.0.0.1:{port}/"])
        self.assertEqual(done.stdout, "401")

    def test_socket_activation_refuses_a_public_socket(self):
        gateway, _ = self.activated(("0.0.0.0", 0))
        self.assertEqual(gateway.proc.wait(TIMEOUT), 1)
        self.assertIn("is not a Unix socket or a loopback address", gateway.trace())


class SharedNonces(unittest.TestCase):
    """Two instances (two sockets) share nonces through the nonce file."""

    def test_nonce_of_one_accepted_by_the_other_once(self):
        write_library_files()
        first = Gateway("nginx", listen=("unix:/run/http-auth-gateway/a.sock",)).start()
        second = Gateway("nginx", listen=("unix:/run/http-auth-gateway/b.sock",)).start()
        for g in (first, second):
            self.addCleanup(g.cleanup)
            self.addCleanup(g.stop)
        a, b = "/run/http-auth-gateway/a.sock", "/run/http-auth-gateway/b.sock"
        _, fields = ask(forwarded("/x"), path=a)
        answer = digest_answer(fields["www-authenticate"][0], DIGEST_USER, "/x")
        status, fields = ask(forwarded("/x", authorization=answer), path=b)
        self.assertEqual(status, 200)
        self.assertEqual(fields["x-auth-user"], ["alice"])
        # The count the second accepted is refused by the first.
        status, _ = ask(forwarded("/x", authorization=answer), path=a)
        self.assertEqual(status, 401)
        nc2 = answer.replace("nc=00000001", "nc=00000002")
        _, fields2 = ask(forwarded("/x"), path=a)
        nonce = auth_params(answer)["nonce"]
        response = digest_response(DIGEST_USER[0], REALM, DIGEST_USER[1], "GET", "/x", nonce,
                                   "00000002", "0a4f113b")
        nc2 = nc2.replace(auth_params(answer)["response"], response)
        status, _ = ask(forwarded("/x", authorization=nc2), path=a)
        self.assertEqual(status, 200)


class FullRun(unittest.TestCase):
    """A full /run/httpd: the nonce file cannot grow, nonces stay with the
    process that issued them, and logins still work."""

    def test_full_nonce_directory(self):
        write_library_files()
        if run(["mount", "-t", "tmpfs", "-o", "size=8k,mode=0700", "tmpfs", NONCE_DIR]).returncode:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(run, ["umount", NONCE_DIR])
        gateway_env.give_to_service(NONCE_DIR)
        with open(os.path.join(NONCE_DIR, "filler"), "wb") as f:
            try:
                f.write(b"x" * 65536)
            except OSError:
                pass
        gateway = Gateway("nginx").start()
        self.addCleanup(gateway.cleanup)
        self.addCleanup(gateway.stop)
        for i in range(3):
            _, fields = ask(forwarded(f"/full{i}"))
            answer = digest_answer(fields["www-authenticate"][0], DIGEST_USER, f"/full{i}")
            status, fields = ask(forwarded(f"/full{i}", authorization=answer))
            self.assertEqual(status, 200)
            status, _ = ask(forwarded(f"/full{i}", authorization=answer))
            self.assertEqual(status, 401)


class Reread(unittest.TestCase):
    def test_sighup_reads_the_users_again(self):
        write_library_files()
        gateway = Gateway("nginx").start()
        self.addCleanup(gateway.cleanup)
        self.addCleanup(gateway.stop)
        dave = ("dave", "pebbles9")
        with open(DIGEST_PATH, "a", encoding="ascii") as f:
            f.write(gateway_env.digest_line(dave[0], REALM, dave[1]))

        def login():
            _, fields = ask(forwarded("/d"))
            answer = digest_answer(fields["www-authenticate"][0], dave, "/d")
            return ask(forwarded("/d", authorization=answer))[0]

        self.assertEqual(login(), 401)
        gateway.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        self.assertEqual(login(), 200)


class Readme(unittest.TestCase):
    def test_readme_quotes_the_tested_snippets(self):
        snippets = os.environ["SNIPPET_DIR"]
        with open(os.path.join(snippets, "..", "..", "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for name in ("nginx.conf", "Caddyfile", "lighttpd.conf"):
            with self.subTest(snippet=name), open(os.path.join(snippets, name)) as f:
                self.assertIn("\n" + f.read() + "```\n", readme)


if __name__ == "__main__":
    gateway_env.main()
