#!/bin/sh
# SPDX-License-Identifier: MIT
# Every rendered manual page (and every .so page pointing to another) goes
# through groff with all warnings on and must give none; every public call
# that the version script exports must have a page.
#   check_manpages.sh MANDIR MAP rendered|not-rendered
set -eu
mandir=$1
map=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
state=$3
skip=77
if [ "$state" != rendered ]; then
    echo "SKIP: the manual pages were not rendered: scdoc is missing (Debian: scdoc)"
    exit $skip
fi
if ! command -v groff > /dev/null; then
    echo "SKIP: groff is missing (Debian: groff-base)"
    exit $skip
fi
cd "$mandir"
fail=0
count=0
for page in man*/*; do
    count=$((count + 1))
    # nroff mode, as man shows the page on a terminal; tbl for tables.
    if ! out=$(LC_ALL=C.UTF-8 groff -ww -z -t -mandoc -Tutf8 "$page" 2>&1); then
        echo "$page: groff failed: $out"
        fail=1
    elif [ -n "$out" ]; then
        echo "$page: $out"
        fail=1
    fi
done
for page in man1/http-auth-passwd.1 man3/libhttp_auth.3; do
    [ -f "$page" ] || { echo "missing $page"; fail=1; }
done
[ -r "$map" ] || { echo "cannot read $map"; exit 1; }
for name in $(sed -n '/global:/,/local:/p' "$map" | tr -d ' \t;' | grep '^http_auth_'); do
    if [ ! -e "man3/$name.3" ]; then
        echo "no manual page for the exported call $name: add man/$name.3.scd, or name it in the NAME line of its family's page (man/*.3.scd)"
        fail=1
    fi
done
[ "$fail" = 0 ] || exit 1
echo "$count manual pages render without warnings; every public call has one"
