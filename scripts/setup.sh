#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what this project needs and the machine lacks (Debian packages,
# and the npm packages of the browser tests). Only missing packages are
# installed; nothing is done when everything is present.
#   scripts/setup.sh demo   build tools and what the demo uses
#   scripts/setup.sh test   everything the test suite uses
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-test}
build_pkgs=(cmake ninja-build g++ clang pkg-config libcrypt-dev libgtest-dev
            libcpp-httplib-dev libcurl4-openssl-dev libcli11-dev curl scdoc)
test_pkgs=(libclang-rt-14-dev libbenchmark-dev wget python3 python3-requests
           apache2 apache2-utils lighttpd squid chromium nodejs libssl-dev
           clang-format groff-base dpkg-dev debhelper lintian libmicrohttpd-dev libfcgi-dev nginx caddy
           pamtester)

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ]; then
    pkgs+=("${test_pkgs[@]}")
fi

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${pkgs[@]}"; do
    installed "$p" || missing+=("$p")
done

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    # Package scripts must not start system services (apache2, squid,
    # lighttpd, nginx, caddy) on their default ports: the tests start their own.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" > /dev/null
        as_root chmod +x "$policy"
        made_policy=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    [ "$made_policy" = 1 ] && as_root rm -f "$policy"
fi

if [ "$what" = test ] && ! command -v npm > /dev/null; then
    echo "npm is missing (it comes with Node.js)" >&2
    exit 1
fi
if [ "$what" = test ]; then
    for dir in tests/integration/*/; do
        if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
            (cd "$dir" && npm install --no-audit --no-fund)
        fi
    done
fi
