#!/bin/sh
# SPDX-License-Identifier: MIT
# The stripped shared library of a build for size fits its flash budget.
# usage: check_library_size.sh LIBRARY MAX_BYTES
set -eu
lib=$1
max=$2
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$lib"
size=$(stat -c %s "$stripped")
echo "stripped $(basename "$lib"): $size bytes (at most $max)"
if [ "$size" -gt "$max" ]; then
    echo "the stripped library is larger than $max bytes"
    exit 1
fi
