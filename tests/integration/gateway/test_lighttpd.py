# SPDX-License-Identifier: MIT
"""lighttpd (a FastCGI authorizer) in front of the gateway (--proxy
lighttpd) and a CGI backend, configured with
tools/http-auth-gateway/lighttpd.conf: the client table with MD5 Digest and
with SHA-256 offered first; and one nonce table with nginx in front of a
second gateway (--proxy nginx)."""

import os
import unittest

import requests
from requests.auth import HTTPDigestAuth

import gateway_env
from client_table import ClientTable
from gateway_env import DIGEST_USER, TIMEOUT, Backend, Gateway, Lighttpd, Nginx
from harness import auth_params


class LighttpdMd5(ClientTable, gateway_env.GatewayTestCase):
    PROXY = Lighttpd
    GATEWAY_PROXY = "lighttpd"
    # lighttpd hands the client's Authorization to every CGI program.
    BACKEND_SEES_AUTHORIZATION = True


class LighttpdSha256(ClientTable, gateway_env.GatewayTestCase):
    PROXY = Lighttpd
    GATEWAY_PROXY = "lighttpd"
    BACKEND_SEES_AUTHORIZATION = True
    ALGORITHMS = "sha256_md5"


class OneNonceTable(unittest.TestCase):
    """lighttpd and nginx in front of two gateways on their own sockets:
    a nonce issued through either front is good through the other, and a
    count accepted through one is refused through the other."""

    @classmethod
    def setUpClass(cls):
        gateway_env.require_sandbox()
        gateway_env.syslog()
        gateway_env.write_library_files()
        cls.stack = []
        try:
            cls.start(Gateway("lighttpd"))
            cls.backend = cls.start(Backend())
            cls.lighttpd = cls.start(Lighttpd(cls.backend).start())
            # nginx's gateway on a socket of its own: the nginx snippet
            # names the standard path, so it is pointed at this one.
            cls.start(Gateway("nginx", listen=(f"unix:{gateway_env.SOCKET_DIR}/nginx.sock",)))
            cls.nginx = cls.start(NginxOnOwnSocket(cls.backend).start())
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, thing):
        if isinstance(thing, Gateway):
            thing.start()
        cls.stack.append(thing)
        return thing

    @classmethod
    def tearDownClass(cls):
        for thing in reversed(cls.stack):
            thing.stop()
            if hasattr(thing, "cleanup"):
                thing.cleanup()

    def login_through(self, first, second, path):
        """A python-requests session logs in through first; its next
        request (the same nonce, the next count) goes through second, and
        then the same Authorization line again through first."""
        s = requests.Session()
        self.addCleanup(s.close)
        s.auth = HTTPDigestAuth(*DIGEST_USER)
        r = s.get(first.url + path, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200, r.text)
        nonce = auth_params(r.request.headers["Authorization"])["nonce"]
        r = s.get(second.url + path, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200, r.text)
        sent = r.request.headers["Authorization"]
        self.assertEqual((auth_params(sent)["nonce"], auth_params(sent)["nc"]),
                         (nonce, "00000002"))
        self.assertEqual(r.json()["user"], "alice")
        again = requests.get(first.url + path, headers={"Authorization": sent},
                             timeout=TIMEOUT)
        self.assertEqual(again.status_code, 401)

    def test_nonce_of_lighttpd_good_through_nginx_once(self):
        self.login_through(self.lighttpd, self.nginx, "/shared?from=lighttpd")

    def test_nonce_of_nginx_good_through_lighttpd_once(self):
        self.login_through(self.nginx, self.lighttpd, "/shared?from=nginx")


class NginxOnOwnSocket(Nginx):
    def command(self, port):
        cmd = super().command(port)
        site = os.path.join(self.dir, "site.conf")
        with open(site, encoding="ascii") as f:
            text = f.read()
        with open(site, "w", encoding="ascii") as f:
            f.write(text.replace(gateway_env.SOCKET_PATH, f"{gateway_env.SOCKET_DIR}/nginx.sock"))
        return cmd


if __name__ == "__main__":
    gateway_env.main()
