#!/usr/bin/env bash
# The demo: builds what is missing, then runs bwdemo, which sends one remote-control request through
# the testbed backend, relay, supporter and game to the window program and its service on this
# machine, with their state in a temporary folder, and prints each step. Everything it starts is
# stopped at the end (also on Ctrl-C). Arguments go to bwdemo (for example --time-scale 0.1).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BRINDLEWAY_SKIP_DEPS:-0}" != "1" ]; then
    bash scripts/install-deps.sh
fi
if [ ! -f build/CMakeCache.txt ]; then
    cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j"$(nproc)" --target bwdemo
exec build/bin/bwdemo "$@"
