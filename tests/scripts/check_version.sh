#!/bin/sh
# SPDX-License-Identifier: MIT
# One version everywhere: the project version of the build, the version
# macros of the installed header, the library (its file name and what
# http_auth_version() returns to a consumer), the pkg-config file, the
# CMake package, and the newest entry of debian/changelog; and no export
# of the symbols file newer than it.
#   check_version.sh PROJECT_VERSION BUILD_DIR SOURCE_DIR CONSUMER_DIR WORK_DIR
set -eu
expected=$1
build=$2
src=$3
consumer=$4
work=$5
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
cmake --install "$build" --prefix "$stage" > "$work/install.log"
libdir=$(ls -d "$stage"/lib* | head -n 1)
fail=0
agree() {  # agree WHAT VERSION
    if [ "$2" = "$expected" ]; then
        echo "$1: $2"
    else
        echo "$1 says '$2', the project version is $expected"
        fail=1
    fi
}

header=$stage/include/http_auth_version.h
macro() { sed -n "s/^#define HTTP_AUTH_VERSION_$1 \\([0-9]*\\)\$/\\1/p" "$header"; }
major=$(macro MAJOR)
minor=$(macro MINOR)
patch=$(macro PATCH)
agree "installed header" "$major.$minor.$patch"

real=$(basename "$(readlink -f "$libdir/libhttp_auth.so")")
agree "library file" "${real#libhttp_auth.so.}"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
agree "pkg-config file" "$(pkg-config --modversion http_auth)"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 $(pkg-config --cflags http_auth) -o "$work/consumer" "$consumer/consumer.c" \
    $(pkg-config --libs http_auth)
line=$(LD_LIBRARY_PATH="$libdir" "$work/consumer")
number=$(echo "$line" | sed -n 's/^header [0-9.]* (\([0-9]*\)), library .*/\1/p')
[ "$number" = $((major * 10000 + minor * 100 + patch)) ] ||
    { echo "HTTP_AUTH_VERSION is '$number': not major * 10000 + minor * 100 + patch"; fail=1; }
agree "http_auth_version()" "${line##*library }"

package_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$libdir/cmake/http_auth/http_authConfigVersion.cmake")
agree "CMake package" "$package_version"

# The first line of debian/changelog: "source (version) distribution; ...".
changelog=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
agree "debian/changelog" "${changelog%%-*}"

# Versions compare as dpkg compares them (dpkg --compare-versions when
# present; these are plain numbers, which sort -V orders the same way).
newest=$(sed -n 's/^ [^ ]*@[^ ]* \([0-9.]*\)$/\1/p' "$src/debian/libhttp-auth1.symbols" |
         sort -V | tail -n 1)
if [ "$(printf '%s\n%s\n' "$newest" "$expected" | sort -V | tail -n 1)" != "$expected" ]; then
    echo "debian/libhttp-auth1.symbols names version $newest, newer than $expected"
    fail=1
fi
[ "$fail" = 0 ] || exit 1
echo "every version is $expected"
