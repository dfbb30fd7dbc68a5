# SPDX-License-Identifier: MIT
"""The protected service checks the credentials of every request, whatever
its method, body or transfer encoding, before any route answers; what it
does with a request once the credentials are good."""

import base64
import unittest

import interop
from interop import SYSTEM_USER
from request_table import RequestTable, http_client_response, raw_exchange, statuses
from test_curl import curl, digest

ROUTES = ("/", "/status", "/whoami", "/about", "/submit", "/status?x=1", "/no-such-page")
BASIC = {"Authorization": "Basic " + base64.b64encode(":".join(SYSTEM_USER).encode()).decode()}


class EveryRequest(RequestTable, interop.ServiceTestCase):
    ROUTES = ROUTES
    BODY_ROUTES = ("/submit", "/status", "/no-such-page")

    def test_a_body_on_a_page_that_takes_none(self):
        # Signed in: a GET or HEAD with a body is refused, and the connection
        # ends with the answer, since the body stays unread.
        for method in ("GET", "HEAD"):
            for chunked in (False, True):
                with self.subTest(method=method, chunked=chunked):
                    status, headers, _ = http_client_response(self.url, method, "/whoami",
                                                              b"x=1", chunked, BASIC)
                    self.assertEqual(status, 400)
                    self.assertIn(("Connection", "close"), headers)

    def test_methods_and_pages_after_the_check(self):
        # (method, path, body, chunked) -> status, Allow header
        cases = [
            ("GET", "/whoami", None, False, 200, None),
            ("HEAD", "/status", None, False, 200, None),
            ("PUT", "/status", b"x=1", False, 405, "GET, HEAD"),
            ("POST", "/status", None, False, 405, "GET, HEAD"),
            ("GET", "/submit", None, False, 405, "POST"),
            ("PUT", "/submit", b"x=1", True, 405, "POST"),
            ("GET", "/no-such-page", None, False, 404, None),
            ("POST", "/submit", b"0123456789", True, 200, None),
        ]
        for method, path, body, chunked, expected, allow in cases:
            with self.subTest(method=method, path=path):
                status, headers, text = http_client_response(self.url, method, path, body,
                                                             chunked, BASIC)
                self.assertEqual(status, expected, text)
                self.assertEqual(dict(headers).get("Allow"), allow)
                if method == "HEAD":
                    self.assertEqual(text, b"")
        _, _, text = http_client_response(self.url, "POST", "/submit", b"0123456789", True,
                                          BASIC)
        self.assertEqual(text, b"received 10 bytes\n")

    def test_digest_post_with_a_chunked_body(self):
        transfers, _ = curl(*digest(), "-H", "Transfer-Encoding: chunked", "--data-binary",
                            "hello, service", self.url + "/submit")
        self.assertEqual(transfers, [(200, 1, "received 14 bytes")])

    def test_the_bypass_of_a_get_with_a_body(self):
        # The two requests that used to reach their page without credentials.
        transfers, _ = curl("-X", "GET", "--data", "x", self.url + "/whoami")
        self.assertEqual(transfers[0][0], 401)
        transfers, _ = curl("-X", "GET", "-H", "Transfer-Encoding: chunked", "--data", "x",
                            self.url + "/status")
        self.assertEqual(transfers[0][0], 401)

    def test_other_methods_are_checked_too(self):
        for method in ("DELETE", "PATCH", "OPTIONS", "TRACE"):
            with self.subTest(method=method):
                status, _, text = http_client_response(self.url, method, "/status", None,
                                                       False)
                self.assertEqual(status, 401, text)

    def test_unread_body_ends_the_connection(self):
        # A GET's body is not read; the answer says the connection closes.
        received = raw_exchange(self.url, b"GET /status HTTP/1.1\r\nHost: x\r\n"
                                          b"Content-Length: 3\r\n\r\nx=1")
        self.assertEqual(statuses(received)[:1], [401], received)
        self.assertIn(b"\r\nConnection: close\r\n", received)


if __name__ == "__main__":
    interop.main()
