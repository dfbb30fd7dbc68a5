#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the library into a staging tree and builds a small C consumer
# against it with pkg-config and with find_package.
set -eu
build=$1
consumer=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" > "$work/install.log"
libdir=$(ls -d "$stage"/lib* | head -n 1)
for f in include/http_auth.h include/http_auth_intern.h; do
    [ -f "$stage/$f" ] || { echo "missing $f"; exit 1; }
done
[ -L "$libdir/libhttp_auth.so" ] && [ -e "$libdir/libhttp_auth.so.1" ] ||
    { echo "library links missing in $libdir"; exit 1; }
if [ -x "$stage/bin/http-auth-passwd" ] || [ ! -d "$build/tools" ]; then :; else
    echo "http-auth-passwd not installed"; exit 1; fi

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 $(pkg-config --cflags http_auth) -o "$work/consumer_pc" "$consumer/consumer.c" \
   $(pkg-config --libs http_auth)
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"

# find_package
cmake -S "$consumer" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$stage" > "$work/cmake.log"
cmake --build "$work/cmake_build" > "$work/build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake_build/consumer"
echo "staging tree usable through pkg-config and find_package"
