#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Requests per second through nginx + http-auth-gateway against nginx with
its built-in Basic check (auth_basic), on the same load: ApacheBench (ab,
Debian apache2-utils) with kept connections and the same Basic credentials,
checked against the same crypt hash (SHA-512 crypt, then MD5 crypt, so
that the hash does not hide the gateway's own cost). In both set-ups nginx
proxies to a second nginx server that serves a small static file.

    benchmarks/gateway_bench.py [--build build] [--runs 3] [--requests 20000]

It enters the project's sandbox itself (private /etc and /run) and prints,
per hash, each run's rates (with the gateway, with auth_basic, and through
the same proxy without any check, the ceiling of ab and nginx together)
and their ratios, then "ratio:" lines with the range over the runs.
Measure a Release build.
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

USER = ("bob", "builder")


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(TOP, "build"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--requests", type=int, default=20000)
    p.add_argument("--concurrency", type=int, default=16)
    return p.parse_args()


def reexec_in_sandbox(args):
    sandbox = os.path.join(args.build, "sandbox", "http-auth-sandbox")
    env = dict(os.environ,
               HTTP_AUTH_GATEWAY=os.path.join(args.build, "tools", "http-auth-gateway"),
               SNIPPET_DIR=os.path.join(TOP, "tools", "http-auth-gateway"),
               PYTHONPATH=os.pathsep.join([os.path.join(TOP, "tests", "integration", "common"),
                                           os.path.join(TOP, "tests", "integration", "gateway")]),
               NGINX_PROGRAM="/usr/sbin/nginx")
    os.execve(sandbox, [sandbox, "--", sys.executable, "-B", *sys.argv], env)


def nginx_conf(d, front, backend_port, front_port):
    user = gateway_env.SERVICE_USER if gateway_env.SERVICE_IDS else "root"
    return f"""
user {user} {user};
daemon off;
worker_processes 4;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    upstream backend {{
        server 127.0.0.1:{backend_port};
        keepalive 32;
    }}
    server {{
        listen 127.0.0.1:{backend_port};
        root {d}/www;
    }}
{front.replace("@LISTEN@", f"127.0.0.1:{front_port}").replace("@BACKEND@", "backend")}
}}
"""


BUILTIN = """
server {
    listen @LISTEN@;
    location / {
        auth_basic "gateway.example";
        auth_basic_user_file @HTPASSWD@;
        proxy_pass http://@BACKEND@;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header X-Auth-User $remote_user;
        proxy_set_header Authorization "";
    }
}
"""


# The same proxy without any check: the ceiling of ab and nginx together.
# auth_basic well below it shows that the load generator does not cap the
# peer of the comparison.
NO_CHECK = """
server {
    listen @LISTEN@;
    location / {
        proxy_pass http://@BACKEND@;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
    }
}
"""


def start_nginx(d, front):
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    with open(os.path.join(d, "www", "index.html"), "w") as f:
        f.write("ok\n")
    front_port, backend_port = harness.free_port(), harness.free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(nginx_conf(d, front, backend_port, front_port))
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", d, "-c", conf],
                            preexec_fn=harness.die_with_parent)
    if not harness.wait_for_port(front_port, proc, 10):
        raise SystemExit("nginx did not start:\n" + harness.read_text(d + "/error.log"))
    return proc, f"http://127.0.0.1:{front_port}/"


def rate(url, args):
    # Warm-up, then the measured run.
    cmd = ["ab", "-q", "-k", "-c", str(args.concurrency), "-A", ":".join(USER)]
    subprocess.run(cmd + ["-n", "500", url], capture_output=True, check=False)
    done = subprocess.run(cmd + ["-n", str(args.requests), url], capture_output=True, text=True,
                          check=False)
    failed = re.search(r"^Non-2xx responses:\s+(\d+)", done.stdout, re.M)
    if failed or done.returncode != 0:
        raise SystemExit("ab saw refusals:\n" + done.stdout + done.stderr)
    return float(re.search(r"^Requests per second:\s+([\d.]+)", done.stdout, re.M).group(1))


def measure(prefix, args):
    hashed = gateway_env.crypt_hash(USER[1], prefix)
    gateway_env.write_library_files("basic")
    with open(harness.PASSWD_PATH) as f:
        lines = [l for l in f if not l.startswith(USER[0] + ":")]
    with open(harness.PASSWD_PATH, "w") as f:
        f.write("".join(lines) + harness.passwd_line(USER[0], hashed))
    d = f"/run/bench-{prefix.strip('$')}"
    htpasswd = os.path.join(d, "htpasswd")
    os.makedirs(d, exist_ok=True)
    with open(htpasswd, "w") as f:
        f.write(f"{USER[0]}:{hashed}\n")
    os.chmod(htpasswd, 0o644)
    gateway = gateway_env.Gateway("nginx", extra=("--threads", "4"))
    gateway.trace_path = "/dev/null"
    gateway.start()
    ratios = []
    try:
        for run in range(args.runs):
            proc, url = start_nginx(d + "/gw", gateway_env.snippet("nginx.conf", "@LISTEN@",
                                                                  "@BACKEND@"))
            with_gateway = rate(url, args)
            harness.stop_process(proc)
            proc, url = start_nginx(d + "/builtin", BUILTIN.replace("@HTPASSWD@", htpasswd))
            builtin = rate(url, args)
            harness.stop_process(proc)
            proc, url = start_nginx(d + "/nocheck", NO_CHECK)
            ceiling = rate(url, args)
            harness.stop_process(proc)
            ratios.append(with_gateway / builtin)
            print(f"{prefix} run {run + 1}: gateway {with_gateway:.0f}/s, auth_basic "
                  f"{builtin:.0f}/s, no check {ceiling:.0f}/s, ratio {ratios[-1]:.3f}, "
                  f"auth_basic / no check {builtin / ceiling:.3f}", flush=True)
    finally:
        gateway.stop()
    return ratios


def main():
    args = parse()
    if not os.environ.get("HTTP_AUTH_SANDBOX"):
        reexec_in_sandbox(args)
    results = {}
    for prefix, name in (("$6$", "SHA-512 crypt"), ("$1$", "MD5 crypt")):
        results[name] = measure(prefix, args)
    for name, ratios in results.items():
        print(f"ratio: nginx+gateway / nginx auth_basic, Basic with {name}: "
              f"{min(ratios):.3f} to {max(ratios):.3f} over {len(ratios)} runs")


if __name__ == "__main__":
    if os.environ.get("HTTP_AUTH_SANDBOX"):
        import gateway_env  # noqa: E402  (on PYTHONPATH inside the sandbox)
        import harness  # noqa: E402
    main()
