#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both builds; builds the suites that run
# threads with ThreadSanitizer (build-tsan) and runs them; then builds the libFuzzer harnesses with
# clang (build-fuzz) and runs each over its corpus and for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BRINDLEWAY_SKIP_DEPS:-0}" != "1" ]; then
    bash scripts/install-deps.sh
fi
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# A new build folder is made for Ninja; one made earlier keeps the generator it was made with.
generator() {
    if [ ! -f "$1/CMakeCache.txt" ]; then echo "-GNinja"; fi
}
for variant in build build-asan; do
    extra=()
    if [ "$variant" = build-asan ]; then
        extra=(-DBRINDLEWAY_SANITIZE=ON -DBRINDLEWAY_BENCH=OFF)
    fi
    cmake $(generator "$variant") -S . -B "$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
    cmake --build "$variant" -j"$jobs"
done
# The ThreadSanitizer build holds only the suites whose code runs threads (service, SDK, client
# wrapper, session, end to end, first generation) and the programs they start.
tsan_suites=(service_tests service_e2e_tests sdk_tests kpclient_tests session_tests e2e_tests firstgen_tests)
cmake $(generator build-tsan) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEWAY_TSAN=ON -DBRINDLEWAY_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target "${tsan_suites[@]}"
# Only the harnesses and the libraries they reach are built here.
fuzz=0
if command -v clang++ >/dev/null 2>&1; then
    CC=clang CXX=clang++ cmake $(generator build-fuzz) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEWAY_FUZZ=ON \
        -DBRINDLEWAY_TESTS=OFF -DBRINDLEWAY_BENCH=OFF
    cmake --build build-fuzz -j"$jobs" --target fuzz_all
    fuzz=1
fi
status=0
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
ctest --test-dir build --output-on-failure -j"$jobs" || status=1

# ThreadSanitizer maps its shadow memory at fixed places, which a kernel that randomises mmap with
# more bits than the runtime knows can collide with: then the runs go without address randomisation.
tsan_run=()
if ! build-tsan/bin/sdk_tests --gtest_list_tests >/dev/null 2>&1; then
    tsan_run=(setarch "$(uname -m)" -R)
    if ! "${tsan_run[@]}" build-tsan/bin/sdk_tests --gtest_list_tests >/dev/null 2>&1; then
        echo "ThreadSanitizer programs do not start on this machine" >&2
        status=1
    fi
fi
# Every report, of a test or of a program it started, goes to a file of its own; any file is a failure.
# Qt, glib and the other system libraries are not instrumented: what they read and write through the
# runtime's interceptors is not checked (ignore_noninstrumented_modules); scripts/tsan.supp holds the
# few reports left whose ordering lies inside such a library.
tsan_reports=$PWD/build-tsan/tsan-reports
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
# The suites not built in this tree stand in ctest's list as *_NOT_BUILT.
TSAN_OPTIONS="log_path=$tsan_reports/report second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/scripts/tsan.supp" \
    "${tsan_run[@]}" ctest --test-dir build-tsan -E '_NOT_BUILT$' --output-on-failure -j"$jobs" || status=1
if compgen -G "$tsan_reports/report*" >/dev/null; then
    echo "ThreadSanitizer reports:" >&2
    cat "$tsan_reports"/report* >&2
    status=1
fi

if [ "$fuzz" = 1 ]; then
    ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs" || status=1
else
    echo "clang++ missing: the fuzz harnesses were not built" >&2
    status=1
fi
exit $status
