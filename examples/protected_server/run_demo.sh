#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: runs the example protected service and a short scripted curl
# session against it. It writes the library's files (the configuration
# and the digest password file at the paths the build set, /etc/passwd),
# so it only runs inside the sandbox, where /etc and /run are private:
#
#   build/sandbox/http-auth-sandbox -- examples/protected_server/run_demo.sh BUILD_DIR [--serve]
#
# (scripts/demo.sh does exactly that.) With --serve the service keeps
# running after the session, for a person to sign in from a browser, until
# Ctrl-C. The credentials below are demo values and shown on purpose.
set -euo pipefail

usage() {
    echo "usage: run_demo.sh BUILD_DIR [--serve]" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
build=$1
serve=0
if [ $# -eq 2 ]; then
    [ "$2" = --serve ] || usage
    serve=1
fi
if [ -z "${HTTP_AUTH_SANDBOX:-}" ]; then
    echo "run_demo.sh: this writes /etc and /run; run it through the sandbox (scripts/demo.sh)" >&2
    exit 1
fi

server=$build/examples/protected_server/protected_server
crypt_hash=$build/examples/protected_server/crypt_hash
for program in "$server" "$crypt_hash"; do
    [ -x "$program" ] || { echo "run_demo.sh: $program is missing; build first" >&2; exit 1; }
done

# The paths of the build (its HTTP_AUTH_CONFIG_FILE and HTTP_AUTH_DIGEST_FILE).
build_path() {
    sed -n "s/^#define $1 \"\(.*\)\"\$/\1/p" "$build/generated/http_auth_build_config.h"
}
config_file=$(build_path HTTP_AUTH_CONFIG_FILE)
digest_file=$(build_path HTTP_AUTH_DIGEST_FILE)
[ -n "$config_file" ] && [ -n "$digest_file" ] ||
    { echo "run_demo.sh: $build holds no build settings; build first" >&2; exit 1; }

export realm=${realm:-http-auth.local}
digest_user=alice
digest_password=rabbit
basic_user=bob
basic_password=builder

# /run is the sandbox's own tmpfs: nothing is left on the host.
work=$(mktemp -d /run/http-auth-demo.XXXXXX)
server_pid=
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2> /dev/null; then
        kill -TERM "$server_pid" 2> /dev/null || true
        wait "$server_pid" 2> /dev/null || true
    fi
    server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

write_library_files() {
    mkdir -p "$(dirname "$config_file")" "$(dirname "$digest_file")"
    printf 'AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n' > "$config_file"
    # One user:realm:HA1 line, HA1 = MD5(user:realm:password) (RFC 2617, 3.2.2.2).
    local ha1
    ha1=$(printf '%s' "$digest_user:$realm:$digest_password" | md5sum | cut -d' ' -f1)
    (umask 077 && printf '%s:%s:%s\n' "$digest_user" "$realm" "$ha1" > "$digest_file")
    local hash
    hash=$(printf '%s\n' "$basic_password" | "$crypt_hash")
    printf '%s:%s:1000:1000:Demo user:/nonexistent:/usr/sbin/nologin\n' \
        "$basic_user" "$hash" >> /etc/passwd
}

start_server() {
    # The service dies with this script, even if the script is killed. The
    # log exists before the loop below reads it: the background job opens
    # it only when it gets to run.
    : > "$work/access.log"
    setpriv --pdeathsig TERM "$server" --port 0 > "$work/access.log" 2> "$work/trace.log" &
    server_pid=$!
    local i
    for i in $(seq 100); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/access.log")
        [ -n "$port" ] && return 0
        kill -0 "$server_pid" 2> /dev/null || break
        sleep 0.1
    done
    echo "The service did not start:" >&2
    cat "$work/trace.log" >&2
    exit 1
}

# Prints a curl exchange readably: each status line, the authentication
# headers and the body of a successful reply. Basic credentials never
# appear: curl sends them in a request header, and only response headers
# are shown.
show() {
    echo "\$ curl $*"
    curl -sS -i --max-time 10 "$@" | tr -d '\r' | awk '
        /^HTTP\// { print "    " $0; in_head = 1; ok = ($2 ~ /^2/); next }
        in_head && /^$/ { in_head = 0; next }
        in_head && tolower($0) ~ /^(www-authenticate|authentication-info):/ { print "    " $0; next }
        in_head || !ok { next }
        { print "    | " $0 }'
    echo
}

session() {
    local url=http://127.0.0.1:$port
    echo "== 1. No credentials: 401 with one WWW-Authenticate field per challenge"
    show "$url/status"
    echo "== 2. Digest login of $digest_user: 401, then 200 with Authentication-Info"
    show --digest -u "$digest_user:$digest_password" "$url/status"
    echo "== 3. Basic login of the system user $basic_user (/etc/passwd, crypt hash)"
    show --basic -u "$basic_user:$basic_password" "$url/status"
    echo "== 4. Wrong passwords are refused"
    show --digest -u "$digest_user:wrong" "$url/status"
    show --basic -u "$basic_user:wrong" "$url/status"
}

write_library_files
start_server
echo "The protected service listens on 127.0.0.1:$port (realm \"$realm\")."
echo
session

if [ "$serve" = 1 ]; then
    echo "Serving http://127.0.0.1:$port/ until Ctrl-C."
    echo "  Digest: $digest_user / $digest_password (browsers choose Digest when both are offered)"
    echo "  Basic:  $basic_user / $basic_password (e.g. curl --basic -u $basic_user:$basic_password http://127.0.0.1:$port/)"
    echo "Requests:"
    tail -n 0 --pid="$server_pid" -f "$work/access.log" &
    tail_pid=$!
    trap 'kill "$tail_pid" 2> /dev/null; echo; echo "Stopped."; exit 0' INT TERM
    wait "$server_pid" || true
    server_pid=
    kill "$tail_pid" 2> /dev/null || true
else
    stop_server
    echo "The service has stopped."
fi
