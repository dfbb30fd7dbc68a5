#!/bin/sh
# SPDX-License-Identifier: MIT
# Each module includes the header of every module it uses: for each edge
# "user -> used" of the list (see check_module_references.sh, which holds
# the list to the object files), src/user.cpp must include "used.h" itself
# when the used module has a header, not get it through another header.
# Fails naming every source that lacks one.
# Usage: check_module_includes.sh ALLOWED_LIST SOURCE_DIR
set -eu
allowed=$1
src=$2
status=0
edges=$(sed -e 's/#.*//' -e 's/[[:space:]]*->[[:space:]]*/ /' "$allowed" | awk 'NF == 2')
echo "$edges" | while read -r user used; do
    [ -n "$user" ] || continue
    [ -f "$src/$used.h" ] || continue
    if ! grep -q "^#include \"$used.h\"" "$src/$user.cpp"; then
        echo "$user.cpp uses $used but does not include $used.h"
        echo fail
    fi
done > "${TMPDIR:-/tmp}/check_module_includes.$$"
if grep -q '^fail$' "${TMPDIR:-/tmp}/check_module_includes.$$"; then
    grep -v '^fail$' "${TMPDIR:-/tmp}/check_module_includes.$$"
    status=1
else
    echo "every module includes the headers of the modules it uses"
fi
rm -f "${TMPDIR:-/tmp}/check_module_includes.$$"
exit "$status"
