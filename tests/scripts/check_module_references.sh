#!/bin/sh
# SPDX-License-Identifier: MIT
# The modules of the library (one object file each) use one another only
# along the edges of the allowed list: "user -> used" lines, '#' comments.
# An edge is a symbol, C or C++, that one object leaves undefined and
# another defines. Fails naming every edge that the list does not allow,
# with the symbols behind it, every allowed edge that is no longer used,
# and every cycle among the modules: calls run one way only.
# Usage: check_module_references.sh NM ALLOWED_LIST OBJECT...
# (objects may also come as one ';'-separated argument).
set -eu
nm_tool=$1
allowed=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/symbols"
for arg in "$@"; do
    old_ifs=$IFS
    IFS=';'
    for object in $arg; do
        IFS=$old_ifs
        [ -n "$object" ] || continue
        module=$(basename "$object")
        module=${module%%.*}
        # D module symbol: defined with external linkage; U module symbol: used.
        "$nm_tool" -P "$object" | awk -v m="$module" '
            $2 ~ /^[ABCDGRSTVWiu]$/ { print "D", m, $1 }
            $2 ~ /^[Uvw]$/ { print "U", m, $1 }' >> "$work/symbols"
    done
    IFS=$old_ifs
done
# Every edge with one of its symbols: "user used symbol".
awk '
    $1 == "D" { defined[$3] = defined[$3] " " $2; own[$2 " " $3] = 1 }
    $1 == "U" { used[++n] = $2 " " $3 }
    END {
        for (i = 1; i <= n; ++i) {
            split(used[i], u, " ")
            if (!(u[2] in defined) || ((u[1] " " u[2]) in own)) continue
            k = split(defined[u[2]], d, " ")
            for (j = 1; j <= k; ++j) print u[1], d[j], u[2]
        }
    }' "$work/symbols" | sort -u > "$work/edges"
awk '{ print $1 " -> " $2 }' "$work/edges" | sort -u > "$work/actual"
sed -e 's/#.*//' -e 's/[[:space:]]*->[[:space:]]*/ -> /' -e 's/^[[:space:]]*//' \
    -e 's/[[:space:]]*$//' "$allowed" | grep -v '^$' | sort -u > "$work/allowed"
demangle() { if command -v c++filt > /dev/null 2>&1; then c++filt; else cat; fi; }
status=0
for edge in $(comm -23 "$work/actual" "$work/allowed" | tr ' ' '~'); do
    edge=$(echo "$edge" | tr '~' ' ')
    user=${edge%% -> *}
    used=${edge##* -> }
    echo "new module reference: $edge (not in $allowed); $user uses:"
    awk -v a="$user" -v b="$used" '$1 == a && $2 == b { print $3 }' "$work/edges" | demangle |
        sed 's/^/    /'
    status=1
done
for edge in $(comm -13 "$work/actual" "$work/allowed" | tr ' ' '~'); do
    echo "allowed module reference no longer made: $(echo "$edge" | tr '~' ' ')" \
         "(remove it from $allowed)"
    status=1
done
# A cycle in the graph of the allowed list and the references made, named
# as the modules along it ("a -> b -> a").
cat "$work/actual" "$work/allowed" | sort -u | awk '
    { out[$1] = out[$1] " " $3; nodes[$1] = 1; nodes[$3] = 1 }
    function visit(n,    k, i, e, m, j, cycle) {
        state[n] = 1
        stack[++depth] = n
        k = split(out[n], e, " ")
        for (i = 1; i <= k; ++i) {
            m = e[i]
            if (state[m] == 1) {
                for (j = depth; stack[j] != m; --j) {}
                cycle = m
                for (++j; j <= depth; ++j) cycle = cycle " -> " stack[j]
                print "module cycle: " cycle " -> " m
                found = 1
            } else if (state[m] == 0) {
                visit(m)
            }
        }
        --depth
        state[n] = 2
    }
    END {
        for (n in nodes) if (state[n] == 0) visit(n)
        exit found ? 1 : 0
    }' || status=1
if [ "$status" -eq 0 ]; then
    echo "module references match $allowed ($(wc -l < "$work/actual") edges)"
fi
exit "$status"
