# SPDX-License-Identifier: MIT
"""Caddy (the expanded form of forward_auth) in front of the gateway and a
backend, configured with tools/http-auth-gateway/Caddyfile: the client
table with MD5 Digest and with SHA-256 offered first."""

import gateway_env
from client_table import ClientTable


class CaddyMd5(ClientTable, gateway_env.GatewayTestCase):
    PROXY = gateway_env.Caddy
    GATEWAY_PROXY = "caddy"


class CaddySha256(ClientTable, gateway_env.GatewayTestCase):
    PROXY = gateway_env.Caddy
    GATEWAY_PROXY = "caddy"
    ALGORITHMS = "sha256_md5"


if __name__ == "__main__":
    gateway_env.main()
