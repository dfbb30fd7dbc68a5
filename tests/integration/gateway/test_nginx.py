# SPDX-License-Identifier: MIT
"""nginx (auth_request) in front of the gateway and a backend, configured
with tools/http-auth-gateway/nginx.conf: the client table with MD5 Digest
and with SHA-256 offered first."""

import gateway_env
from client_table import ClientTable


class NginxMd5(ClientTable, gateway_env.GatewayTestCase):
    PROXY = gateway_env.Nginx
    GATEWAY_PROXY = "nginx"


class NginxSha256(ClientTable, gateway_env.GatewayTestCase):
    PROXY = gateway_env.Nginx
    GATEWAY_PROXY = "nginx"
    ALGORITHMS = "sha256_md5"


if __name__ == "__main__":
    gateway_env.main()
