// Lines per second through the Logger against plain write(2) calls of the same pieces.
#include "app/core/logger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

const std::string kPath = "/tmp/brindleway-logger-bench.log";

class CBench {
public:
    void line(int i) { LOG_INFO(",begin call send packet,type=", 20220211, ",len=", i, ",ret=", 0); }
};

void BM_Logger(benchmark::State& state) {
    if (state.thread_index() == 0) {
        ::unlink(kPath.c_str());
        Logger::instance(kPath, true);
    }
    CBench b;
    int i = 0;
    for (auto _ : state)
        b.line(++i);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        Logger::destroyInstance();
}
BENCHMARK(BM_Logger)->Threads(1)->Threads(8)->UseRealTime();

int g_fd = -1;
std::mutex g_lineLock;

void writePiece(const std::string& s) {
    if (::write(g_fd, s.data(), s.size()) < 0)
        std::perror("write");
}

// The same eight pieces per line, each its own write(2), under one line lock.
void BM_PlainWrite(benchmark::State& state) {
    if (state.thread_index() == 0) {
        ::unlink(kPath.c_str());
        g_fd = ::open(kPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    int i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_lineLock);
        writePiece("2026.12.16 09:07:02:045");
        writePiece("[INFO]:");
        writePiece("CBench::line27");
        writePiece(",begin call send packet,type=");
        writePiece("20220211");
        writePiece(",len=");
        writePiece(std::to_string(++i));
        writePiece(",ret=");
        writePiece("0");
        writePiece("\r\n");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ::close(g_fd);
        ::unlink(kPath.c_str());
    }
}
BENCHMARK(BM_PlainWrite)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
