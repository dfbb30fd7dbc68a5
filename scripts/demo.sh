#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and runs its main job: a small protected web service
# inside the sandbox (private /etc and /run, never the host's), with a
# short scripted session of stock curl against it.
#   scripts/demo.sh           run the scripted session and stop
#   scripts/demo.sh --serve   keep serving afterwards (log in from a browser)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)"
exec build/sandbox/http-auth-sandbox -- examples/protected_server/run_demo.sh "$PWD/build" "$@"
