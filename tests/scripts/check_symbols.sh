#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports exactly the symbols of its version script.
set -eu
lib=$1
map=$2
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -v -e 'global:' -e 'local:' |
           tr -d ' \t;' | grep -v '^$' | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' |
         grep -v -e '^HTTP_AUTH_1$' -e '^$' | sort -u)
if [ "$expected" != "$actual" ]; then
    echo "exported symbols differ from the interface (< expected, > exported):"
    
        { echo "$expected" > /tmp/expected.$$; echo "$actual" > /tmp/actual.$$;
          diff /tmp/expected.$$ /tmp/actual.$$; rm -f /tmp/expected.$$ /tmp/actual.$$; }
    exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libhttp_auth.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports match the interface ($(echo "$expected" | wc -l) symbols), SONAME $soname"
