#!/bin/sh
# SPDX-License-Identifier: MIT
# debian/libhttp-auth1.symbols lists exactly the exports of the version
# script, each as NAME@VERSION-NODE, and the version nodes themselves.
#   check_debian_symbols.sh MAP SYMBOLS PROJECT_VERSION
set -eu
map=$1
symbols=$2
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# "NODE {" opens a node; the names between "global:" and "local:" or "}"
# belong to it.
awk '
    /^[ \t]*[A-Za-z_][A-Za-z0-9_.]*[ \t]*\{/ { node = $1; sub(/\{.*/, "", node); print node "@" node; global = 0; next }
    /global:/ { global = 1; next }
    /local:/ || /\}/ { global = 0; next }
    global { gsub(/[ \t;]/, ""); if ($0 != "") print $0 "@" node }
' "$map" | sort > "$tmp/expected"
sed -n 's/^ \([^ ]*@[^ ]*\) .*/\1/p' "$symbols" | sort > "$tmp/listed"
if ! cmp -s "$tmp/expected" "$tmp/listed"; then
    echo "debian/libhttp-auth1.symbols does not match src/http_auth.map."
    missing=$(comm -23 "$tmp/expected" "$tmp/listed")
    extra=$(comm -13 "$tmp/expected" "$tmp/listed")
    if [ -n "$missing" ]; then
        echo "Add these lines (new exports; the version is the first release that has them):"
        echo "$missing" | sed "s/\$/ $version/; s/^/  /" | sed 's/^  / /'
    fi
    if [ -n "$extra" ]; then
        echo "Remove these (no longer exported; that breaks the ABI: new SONAME?):"
        echo "$extra" | sed 's/^/ /'
    fi
    exit 1
fi
echo "symbols file lists the $(wc -l < "$tmp/expected") exports of the version script"
