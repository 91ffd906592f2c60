#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both builds; then builds the libFuzzer
# harnesses with clang (build-fuzz) and runs each over its corpus and for a few seconds.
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
# Only the harnesses and the libraries they reach are built here.
fuzz=0
if command -v clang++ >/dev/null 2>&1; then
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEWAY_FUZZ=ON \
        -DBRINDLEWAY_TESTS=OFF -DBRINDLEWAY_BENCH=OFF
    cmake --build build-fuzz -j"$jobs" --target fuzz_all
    fuzz=1
fi
status=0
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
if [ "$fuzz" = 1 ]; then
    ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs" || status=1
else
    echo "clang++ missing: the fuzz harnesses were not built" >&2
    status=1
fi
exit $status
