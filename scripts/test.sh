#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BRINDLEWAY_SKIP_DEPS:-0}" != "1" ]; then
    bash scripts/install-deps.sh
fi
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
for variant in build build-asan; do
    extra=()
    if [ "$variant" = build-asan ]; then
        extra=(-DBRINDLEWAY_SANITIZE=ON -DBRINDLEWAY_BENCH=OFF)
    fi
    cmake -S . -B "$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
    cmake --build "$variant" -j"$jobs"
done
status=0
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
exit $status
