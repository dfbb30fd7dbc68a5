#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a copy of the source tree (the tree itself
# is never written), checks what they hold, unpacks them into a scratch root
# and runs the autopkgtest (a C consumer built against the unpacked -dev
# content with pkg-config and with find_package) against them; runs lintian
# on them when it is installed.
#   check_debian_packages.sh SOURCE_DIR WORK_DIR
# Exit 77 (skipped) when a tool that the package build needs is missing.
set -eu
src=$1
work=$2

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
# The library's file carries the version of debian/changelog.
has libhttp-auth1 "$lib/libhttp_auth.so.1" "$lib/libhttp_auth.so.${version%%-*}" \
    /usr/lib/tmpfiles.d/http-auth.conf /usr/share/doc/libhttp-auth1/copyright
doc=/usr/share/doc/libhttp-auth-dev
has libhttp-auth-dev /usr/include/http_auth.h /usr/include/http_auth_intern.h \
    /usr/include/http_auth_version.h \
    "$lib/libhttp_auth.so" "$lib/pkgconfig/http_auth.pc" \
    "$lib/cmake/http_auth/http_authConfig.cmake" \
    /usr/share/man/man3/libhttp_auth.3.gz /usr/share/man/man3/http_auth_server_auth_user.3.gz \
    /usr/share/man/man3/http_auth_close_server.3.gz /usr/share/man/man3/http_auth_version.3.gz \
    "$doc/copyright" "$doc/README.md.gz" "$doc/examples/http_auth.conf" \
    "$doc/examples/cgi_auth/cgi_auth.cpp" "$doc/examples/http_client/http_client.cpp" \
    "$doc/examples/protected_server/protected_server.cpp" "$doc/examples/common/buffer_sizes.h" \
    "$doc/examples/mhd_server/mhd_server.cpp"
has http-auth-tools /usr/bin/http-auth-passwd /usr/share/man/man1/http-auth-passwd.1.gz
# What only the tests use stays out of the packages.
for p in libhttp-auth1 libhttp-auth-dev http-auth-tools; do
    if dpkg-deb -c "$(deb "$p")" | grep -q sandbox; then
        problem "$p holds the test sandbox"
    fi
done
grep -q 'sandbox\.cpp' "$work/build.log" &&
    problem "the package build compiled the test sandbox"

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
# The programs find the library through the system's search path alone.
for program in "$root"/usr/bin/* "$root"/usr/sbin/*; do
    [ -f "$program" ] || continue
    if readelf -d "$program" | grep -E 'RPATH|RUNPATH'; then
        problem "$(basename "$program") carries a RUNPATH"
    fi
done

# The CMake package: the include directory once, and no dependency that
# the imported target does not need.
cmake_dir=$root$lib/cmake/http_auth
includes=$(grep -h 'INTERFACE_INCLUDE_DIRECTORIES' "$cmake_dir"/*.cmake)
[ "$(echo "$includes" | wc -l)" = 1 ] && ! echo "$includes" | grep -q ';' ||
    problem "the CMake package lists its include directory more than once: $includes"
if grep -l 'Threads' "$cmake_dir"/*.cmake; then
    problem "the CMake package asks for Threads"
fi

# The pkg-config file names plain paths, which a staging tree gets through
# the sysroot, as image builds use it.
export PKG_CONFIG_PATH="$root$lib/pkgconfig"
export PKG_CONFIG_LIBDIR="$root$lib/pkgconfig"
for variable in prefix includedir libdir; do
    value=$(pkg-config --variable="$variable" http_auth)
    case "$value" in
        /usr|/usr/include|"$lib") ;;
        *) problem "http_auth.pc: $variable is '$value'" ;;
    esac
done
[ "$(pkg-config --modversion http_auth)" = "${version%%-*}" ] ||
    problem "http_auth.pc has version $(pkg-config --modversion http_auth), the package $version"

# The autopkgtest, run directly against the unpacked packages (installing
# them, as an autopkgtest runner does, would change this machine).
if ! PKG_CONFIG_SYSROOT_DIR="$root" CMAKE_PREFIX_PATH="$root/usr" \
        LD_LIBRARY_PATH="$root$lib" AUTOPKGTEST_TMP="$work/autopkgtest" \
        sh -c 'mkdir -p "$AUTOPKGTEST_TMP" && exec "$0"' "$work/src/debian/tests/build-consumer" \
        > "$work/autopkgtest.log" 2>&1; then
    cat "$work/autopkgtest.log"
    problem "debian/tests/build-consumer failed"
fi
grep -qx "header ${version%%-*} ([0-9]*), library ${version%%-*}" "$work/autopkgtest.log" ||
    problem "the consumer did not report version ${version%%-*}: $(cat "$work/autopkgtest.log")"
LD_LIBRARY_PATH="$root$lib" "$root/usr/bin/http-auth-passwd" --version > /dev/null ||
    problem "the unpacked http-auth-passwd does not run"

if command -v lintian > /dev/null; then
    # Errors and warnings fail the test (debian/*.lintian-overrides would
    # say why an accepted one is fine).
    changes=$(ls "$work"/*.changes)
    lintian --fail-on error,warning --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 ||
        problem "lintian reports errors or warnings:"
    cat "$work/lintian.log"
else
    echo "lintian is not installed (Debian: lintian): the packages were not linted"
fi

[ "$fail" = 0 ] || exit 1
echo "packages built, unpacked and used through pkg-config and find_package"
