#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library, its examples and tools and runs every test twice:
# a release build with g++ and a build with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer; then the unit tests (the multi-threaded
# ones among them) once more under ThreadSanitizer. A release build with
# other paths for the library's files runs the end-to-end tests. Warnings
# are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc)
# run_suite DIR [CMAKE ARGS...] [-- CTEST ARGS...]
run_suite() {
    local dir=$1
    shift
    local cmake_args=() ctest_args=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    ctest_args=("$@")
    cmake -S . -B "$dir" -G Ninja -DHTTP_AUTH_WERROR=ON -DHTTP_AUTH_BUILD_BENCHMARKS=ON "${cmake_args[@]}"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
}

run_suite build -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
# The library's paths set as an image recipe sets them (its sysconfdir and
# runstatedir): the tool, the example service, the texts that name the
# paths and the integration suites, which take the paths from the build.
# It is the build for size (MinSizeRel), so its compact code meets every
# peer too, and its size and run-time needs are checked (label build).
run_suite build-paths -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
          -DHTTP_AUTH_BUILD_BENCHMARKS=OFF -DHTTP_AUTH_BUILD_UNIT_TESTS=OFF \
          -DHTTP_AUTH_CONFIG_FILE=/etc/http_auth/http_auth.conf \
          -DHTTP_AUTH_DIGEST_FILE=/etc/http_auth/digest_passwd \
          -DHTTP_AUTH_NONCE_DIR=/run/http_auth \
          -- -L 'paths|integration|build'
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
              -DCMAKE_CXX_COMPILER=clang++ -DHTTP_AUTH_SANITIZE=ON
# ThreadSanitizer delivers signals only at its own points, so the tests
# that interrupt a blocking call with a signal do not apply under it.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
              -DCMAKE_CXX_COMPILER=clang++ -DHTTP_AUTH_TSAN=ON \
              -- -L unit -E '^Wrappers\.FlockRetriesUntilTheHolderUnlocks$'
echo "All tests passed in every configuration."
