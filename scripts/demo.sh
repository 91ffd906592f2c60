#!/usr/bin/env bash
# The demo: builds what is missing, then starts the programs on this machine with their state in a
# temporary folder and shows what they do. Everything it starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BRINDLEWAY_SKIP_DEPS:-0}" != "1" ]; then
    bash scripts/install-deps.sh
fi
if [ ! -x build/bin/Brindleway.exe ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$(nproc)"
fi
exec python3 scripts/demo.py
