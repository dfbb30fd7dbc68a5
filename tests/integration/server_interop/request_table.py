# SPDX-License-Identifier: MIT
"""Requests without credentials in every form a client can give them:
each method, with no body, a body and a chunked body, to every route of a
service. Each must meet a 401 challenge and learn nothing of a page.

RequestTable is a mixin for an interop.ServiceTestCase; the class sets
ROUTES (the service's paths, and a few it does not have). Two clients frame
the requests: curl (every method but a HEAD with a body, which curl cannot
send and still read the reply) and Python's http.client (every case).
"""

import http.client
import re
import socket
import urllib.parse

from test_curl import curl

METHODS = ("GET", "HEAD", "POST", "PUT")
# name -> (body, chunked)
BODIES = {"no body": (None, False), "body": (b"x=1", False), "chunked": (b"x=1", True)}
# Text that only a served page holds.
PAGE_TEXT = re.compile(r"authenticated with|signed in|received \d+ bytes|\((Basic|Digest)\)|"
                       r"No such page|does not take", re.I)


def curl_statuses(method, body, chunked, urls):
    """curl's status for each URL, one request each, no credentials."""
    args = ["--head"] if method == "HEAD" else ["-X", method]
    if body is not None:
        args += ["--data-binary", body.decode()]
        if chunked:
            args += ["-H", "Transfer-Encoding: chunked"]
    transfers, _ = curl(*args, *urls)
    return [status for status, _, _ in transfers]


def http_client_response(url, method, path, body, chunked, headers=None):
    """(status, header pairs, body) of one request on a fresh connection."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=20)
    try:
        send_headers = dict(headers or {})
        if chunked:
            send_headers["Transfer-Encoding"] = "chunked"
            conn.request(method, path, body=iter([body]), headers=send_headers,
                         encode_chunked=True)
        else:
            conn.request(method, path, body=body, headers=send_headers)
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


def _read_response(sock, received):
    """Reads from sock until received holds one more whole response (with
    its Content-Length bytes), the server closes or stays silent for 5
    seconds; returns what was read."""
    while True:
        head_end = received.find(b"\r\n\r\n")
        if head_end >= 0:
            length = re.search(rb"\r\nContent-Length: (\d+)", received[:head_end], re.I)
            if len(received) >= head_end + 4 + (int(length.group(1)) if length else 0):
                return received
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return received
        if not chunk:
            return received
        received += chunk


def raw_exchange(url, *requests):
    """Sends each request on one connection once the answer to the one
    before it has arrived; returns all the bytes received, up to the
    server's close or 5 seconds of silence after the last request."""
    parts = urllib.parse.urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port), timeout=5) as sock:
        received = b""
        for request in requests:
            answered = len(received)
            sock.sendall(request)
            received += _read_response(sock, b"")[0:]
            if len(received) == answered:
                break
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        except socket.timeout:
            pass
        return received


def statuses(received):
    """The status codes of the responses in received, in order."""
    return [int(code) for code in re.findall(rb"^HTTP/1\.1 (\d{3}) ", received, re.M)]


class RequestTable:
    """Mixin: ROUTES are the paths to try, BODY_ROUTES those that take a
    POST body."""

    ROUTES = ()
    BODY_ROUTES = ()

    def test_no_request_without_credentials_passes_with_curl(self):
        urls = [self.url + path for path in self.ROUTES]
        for method in METHODS:
            for name, (body, chunked) in BODIES.items():
                if method == "HEAD" and body is not None:
                    continue
                with self.subTest(method=method, body=name):
                    self.assertEqual(curl_statuses(method, body, chunked, urls),
                                     [401] * len(urls))

    def test_no_request_without_credentials_passes_with_http_client(self):
        for path in self.ROUTES:
            for method in METHODS:
                for name, (body, chunked) in BODIES.items():
                    with self.subTest(path=path, method=method, body=name):
                        status, headers, text = http_client_response(self.url, method, path,
                                                                     body, chunked)
                        self.assertEqual(status, 401, text)
                        names = [n.lower() for n, _ in headers]
                        self.assertIn("www-authenticate", names)
                        self.assertNotIn("authentication-info", names)
                        self.assertIsNone(PAGE_TEXT.search(text.decode("latin-1")), text)

    def test_refused_body_is_not_the_next_request(self):
        # The body of a refused POST looks like a request of its own; on a
        # kept connection the server must read it as the body: two requests,
        # two 401 answers.
        inner = b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"
        for path in self.BODY_ROUTES:
            with self.subTest(path=path):
                first = (f"POST {path} HTTP/1.1\r\nHost: x\r\n"
                         f"Content-Length: {len(inner)}\r\n\r\n").encode() + inner
                second = b"GET /about HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                received = raw_exchange(self.url, first, second)
                self.assertEqual(statuses(received), [401, 401], received)
