#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a staging tree and runs the staged
# http-auth-passwd from the tree's bin directory on PATH, inside the
# sandbox: it must find the staged library by itself.
#   check_install.sh BUILD_DIR STAGING_DIR SANDBOX
set -euo pipefail
build=$1
staging=$2
sandbox=$3

rm -rf "$staging"
cmake --install "$build" --prefix "$staging" > "$staging.log"
tool=$staging/bin/http-auth-passwd
if [ ! -x "$tool" ]; then
    echo "not installed: $tool" >&2
    exit 1
fi
lib=$(env -u LD_LIBRARY_PATH ldd "$tool" | awk '$1 ~ /^libhttp_auth\.so/ { print $3 }')
case $lib in
"$staging"/*) ;;
*)
    echo "the staged tool loads the library from '$lib', not from $staging" >&2
    exit 1
    ;;
esac

export PATH=$staging/bin:$PATH
unset LD_LIBRARY_PATH realm
"$sandbox" -- sh -euc '
    test "$(command -v http-auth-passwd)" = "$1"
    http-auth-passwd --version
    http-auth-passwd create
    printf "wonder1\n" | http-auth-passwd add alice
    test "$(http-auth-passwd list)" = "$(printf "root\nalice")"
' sh "$tool"
echo "staged http-auth-passwd works"
