// The game check on signed files of 3, 30 and 100 MB: the first check (one pass over the file:
// signature, digest, chain) and the check of an unchanged file (its kept verdict), each beside a
// bare read of the same file once, measured in the same run.
//
//   build/bin/gamecheck_bench [rounds]
#include "app/core/signtool.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bare baseline: every byte of the file read once, 1 MiB at a time.
double readOnceMs(const std::string& path) {
    auto t = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
    return msSince(t);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testsupport::TempDir dir;
    testsupport::SigningAuthority maker(dir.path(), "maker");
    if (!maker.ok()) {
        std::fprintf(stderr, "no signing authority (is bwsign built?)\n");
        return 1;
    }
    const int sizesMb[] = {3, 30, 100};
    std::vector<std::string> files;
    std::mt19937_64 random(42);
    for (int mb : sizesMb) {
        std::string plain = dir.file("plain" + std::to_string(mb));
        {
            std::string bytes(static_cast<size_t>(mb) << 20, '\0');
            for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
                uint64_t r = random();
                std::memcpy(&bytes[i], &r, 8);
            }
            testsupport::writeFile(plain, bytes);
        }
        std::string game = dir.file("Game" + std::to_string(mb) + ".exe");
        if (!maker.signAsMaker(plain, game)) {
            std::fprintf(stderr, "signing %d MB failed\n", mb);
            return 1;
        }
        ::unlink(plain.c_str());
        files.push_back(game);
    }
    // A verdict is kept only for a file that has settled for a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::printf("load: %s", testsupport::readFile("/proc/loadavg").c_str());
    std::printf("%-8s %14s %16s %8s %18s %10s\n", "size", "read once ms", "first check ms", "ratio",
                "unchanged check us", "verdict");
    for (size_t i = 0; i < files.size(); ++i) {
        std::vector<double> bare, first, cached;
        bool genuine = true;
        for (int r = 0; r < rounds; ++r) {
            bare.push_back(readOnceMs(files[i]));
            CommonUtils::SignatureVerdictCache cache;
            auto t = Clock::now();
            genuine = cache.check(files[i], maker.caCertPath()).genuine() && genuine;
            first.push_back(msSince(t));
            for (int k = 0; k < 200; ++k) {
                t = Clock::now();
                genuine = cache.check(files[i], maker.caCertPath()).genuine() && genuine;
                cached.push_back(msSince(t) * 1000.0);
            }
        }
        double b = median(bare), f = median(first);
        std::printf("%-8s %14.2f %16.2f %8.2f %18.1f %10s\n", (std::to_string(sizesMb[i]) + " MB").c_str(), b, f, f / b,
                    median(cached), genuine ? "genuine" : "REFUSED");
    }
    return 0;
}
