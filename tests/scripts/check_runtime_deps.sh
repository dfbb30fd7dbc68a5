#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library needs at run time only the C library, libcrypt (and
# libpthread, libm or the loader where the toolchain adds them): no C++
# runtime in NEEDED, and every undefined symbol bound to a version of glibc
# or libxcrypt, none to libstdc++ or the C++ ABI library.
set -eu
lib=$1
status=0

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for name in $needed; do
    case $name in
        libc.so.*|libcrypt.so.*|libpthread.so.*|libm.so.*|ld-linux*.so.*|ld-*.so.*) ;;
        *) echo "NEEDED entry not allowed: $name"; status=1 ;;
    esac
done

# nm prints "U name@VERSION" for a required symbol, "w name" for a weak one.
undefined=$(nm -D --undefined-only "$lib" | awk '{print $1, $2}')
echo "$undefined" | while read -r kind symbol; do
    [ -n "$symbol" ] || continue
    case $symbol in
        *@GLIBCXX_*|*@CXXABI_*|_Z*|__gxx_*|__cxa_guard_*|__cxa_pure_virtual*|__cxa_throw*|\
        __cxa_begin_catch*|__cxa_allocate_exception*)
            echo "undefined symbol from the C++ runtime: $symbol"; exit 1 ;;
        *@GLIBC_*|*@XCRYPT_*) ;;
        *) if [ "$kind" != w ]; then
               echo "undefined symbol without a glibc or libxcrypt version: $symbol"; exit 1
           fi ;;
    esac
done || status=1

[ "$status" = 0 ] && echo "NEEDED: $(echo $needed)"
exit $status
