#!/bin/sh
# SPDX-License-Identifier: MIT
# Every C and C++ source of the project is laid out as .clang-format says
# (clang-format --dry-run -Werror). Fails naming each file that is not,
# with the command that formats it. Skipped (exit 77) with a message when
# clang-format is not installed.
# Usage: check_format.sh CLANG_FORMAT SOURCE_DIR [EXCLUDED_PATH...]
# (EXCLUDED_PATH relative to SOURCE_DIR, e.g. tools/some-tool).
set -eu
tool=$1
top=$2
shift 2
if [ -z "$tool" ] || ! command -v "$tool" > /dev/null 2>&1; then
    echo "clang-format not found: formatting not checked (Debian: clang-format)"
    exit 77
fi
cd "$top"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find src include tools tests examples benchmarks sandbox \
    -name node_modules -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print |
    sort > "$list"
for excluded in "$@"; do
    grep -v "^$excluded/" "$list" > "$list.kept" || true
    mv "$list.kept" "$list"
done
status=0
count=0
while read -r file; do
    count=$((count + 1))
    if ! "$tool" --dry-run -Werror "$file" > /dev/null 2>&1; then
        echo "not formatted: $file (run: $tool -i $file)"
        status=1
    fi
done < "$list"
if [ "$status" -eq 0 ]; then
    echo "all $count sources formatted"
fi
exit "$status"
