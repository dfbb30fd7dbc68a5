#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a copy of the source tree (the tree itself
# is never written), checks what they hold, unpacks them into a scratch root
# and builds the C consumer against the unpacked -dev content with
# pkg-config and with find_package; runs lintian on them when it is
# installed.
#   check_debian_packages.sh SOURCE_DIR WORK_DIR CONSUMER_DIR
# Exit 77 (skipped) when a tool that the package build needs is missing.
set -eu
src=$1
work=$2
consumer=$3
skip=77

missing=""
need() {  # need PROGRAM DEBIAN-PACKAGE
    command -v "$1" > /dev/null || missing="$missing $2"
}
need dpkg-buildpackage dpkg-dev
need dh debhelper

need scdoc scdoc
need cmake cmake
need pkg-config pkgconf
need cc gcc
if [ -n "$missing" ]; then
    echo "SKIP: the package build needs the Debian packages:$missing"
    exit $skip
fi

# The rest of debian/control's Build-Depends (without the test suite's).
if ! unmet=$(cd "$src" && dpkg-checkbuilddeps -Pnocheck 2>&1); then
    echo "SKIP: $unmet"
    exit $skip
fi

rm -rf "$work"
mkdir -p "$work/src"
# A copy without build trees (this test's own included, wherever it lies
# in the source tree), VCS data, package build leftovers or installed node
# modules.
src=$(cd "$src" && pwd)
work=$(cd "$work" && pwd)
excludes="--exclude=./.git --exclude=./build* --exclude=./b --exclude=./obj-*"
excludes="$excludes --exclude=node_modules --exclude=__pycache__"
case "$work" in
    "$src"/*)
        inner=${work#"$src"/}
        excludes="$excludes --exclude=./${inner%%/*}"
        ;;
esac
set -f  # the patterns are tar's to match, not the shell's
# shellcheck disable=SC2086
tar -C "$src" $excludes -cf - . | tar -C "$work/src" -xf -
set +f

jobs=$(nproc 2> /dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
echo "building the packages in $work (dpkg-buildpackage -b, nocheck, $jobs jobs)"
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage -us -uc -b -Pnocheck > "$work/build.log" 2>&1); then
    tail -n 60 "$work/build.log"
    echo "dpkg-buildpackage failed; the whole log: $work/build.log"
    exit 1
fi

version=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
fail=0
problem() {
    echo "$*"
    fail=1
}

deb() { echo "$work/${1}_${version}_${arch}.deb"; }
for p in libhttp-auth1 libhttp-auth-dev http-auth-tools; do
    [ -f "$(deb "$p")" ] || { echo "missing package $(deb "$p")"; ls "$work"; exit 1; }
done

# What each package holds.
has() {  # has PACKAGE PATH...
    package=$1
    shift
    listing=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}' | sed 's|^\./|/|')
    for path in "$@"; do
        echo "$listing" | grep -qx "$path" || problem "$package lacks $path"
    done
}
lib=/usr/lib/$multiarch
has libhttp-auth1 "$lib/libhttp_auth.so.1" "$lib/libhttp_auth.so.1.0.0"
has libhttp-auth-dev /usr/include/http_auth.h /usr/include/http_auth_intern.h \
    "$lib/libhttp_auth.so" "$lib/pkgconfig/http_auth.pc" \
    "$lib/cmake/http_auth/http_authConfig.cmake" \
    /usr/share/man/man3/libhttp_auth.3.gz /usr/share/man/man3/http_auth_server_auth_user.3.gz \
    /usr/share/man/man3/http_auth_close_server.3.gz
has http-auth-tools /usr/bin/http-auth-passwd /usr/share/man/man1/http-auth-passwd.1.gz

# Control data: the symbols file and the dependencies.
dpkg-deb --ctrl-tarfile "$(deb libhttp-auth1)" | tar -t | grep -qx './symbols' ||
    problem "libhttp-auth1 has no symbols file"
dpkg-deb -f "$(deb libhttp-auth1)" Depends | grep -q 'libc6' ||
    problem "libhttp-auth1: Depends lacks the shared library dependencies (\${shlibs:Depends})"
dpkg-deb -f "$(deb libhttp-auth-dev)" Depends | grep -qF "libhttp-auth1 (= $version)" ||
    problem "libhttp-auth-dev must depend on libhttp-auth1 (= $version)"
dpkg-deb -f "$(deb http-auth-tools)" Depends | grep -q 'libhttp-auth1 (>= ' ||
    problem "http-auth-tools must depend on libhttp-auth1 through the symbols file"
for p in libhttp-auth1 libhttp-auth-dev; do
    [ "$(dpkg-deb -f "$(deb "$p")" Multi-Arch)" = same ] || problem "$p is not Multi-Arch: same"
done

# The unpacked packages are usable.
root=$work/root
for p in libhttp-auth1 libhttp-auth-dev http-auth-tools; do
    dpkg-deb -x "$(deb "$p")" "$root"
done
export PKG_CONFIG_PATH="$root$lib/pkgconfig"
export PKG_CONFIG_LIBDIR="$root$lib/pkgconfig"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 $(pkg-config --cflags http_auth) -o "$work/consumer_pc" "$consumer/consumer.c" \
    $(pkg-config --libs http_auth)
LD_LIBRARY_PATH="$root$lib" "$work/consumer_pc"
cmake -S "$consumer" -B "$work/consumer_cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > "$work/consumer_cmake.log"
cmake --build "$work/consumer_cmake" > "$work/consumer_build.log"
LD_LIBRARY_PATH="$root$lib" "$work/consumer_cmake/consumer"
LD_LIBRARY_PATH="$root$lib" "$root/usr/bin/http-auth-passwd" --version > /dev/null ||
    problem "the unpacked http-auth-passwd does not run"

if command -v lintian > /dev/null; then
    # Errors fail the test; warnings are listed (debian/*.lintian-overrides
    # says why each accepted one is fine).
    changes=$(ls "$work"/*.changes)
    lintian --fail-on error --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 ||
        problem "lintian reports errors:"
    cat "$work/lintian.log"
else
    echo "lintian is not installed (Debian: lintian): the packages were not linted"
fi

[ "$fail" = 0 ] || exit 1
echo "packages built, unpacked and used through pkg-config and find_package"
