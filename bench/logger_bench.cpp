// Lines per second through the Logger against plain write(2) calls of the same pieces: lines that
// are written (each statement within its count), and a flood of one statement, which is counted
// rather than written once past its count.
#include "app/core/logger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kPath = "/tmp/brindleway-logger-bench.log";

// Literal texts of statements of their own, so that every line of a run is written.
constexpr int kStatements = 4000;
constexpr int kWrittenLines = kStatements * static_cast<int>(Logger::kLinesPerPeriod);
using StatementText = char[11];
const StatementText& statement(int i) {
    static StatementText texts[kStatements];
    static const bool filled = [] {
        for (int k = 0; k < kStatements; ++k)
            std::snprintf(texts[k], sizeof(StatementText), ",send%04d,", k);
        return true;
    }();
    (void)filled;
    return texts[i % kStatements];
}

class CBench {
public:
    void line(int i) { LOG_INFO(",begin call send packet,type=", 20220211, ",len=", i, ",ret=", 0); }
    void lineOf(int n, int i) {
        LOG_INFO(",begin call send packet,type=", 20220211, statement(n / Logger::kLinesPerPeriod), i, ",ret=", 0);
    }
};

long long fileSize() {
    struct stat st {};
    return ::stat(kPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

void openLog(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        ::unlink(kPath.c_str());
        Logger::instance(kPath, true);
    }
}

void closeLog(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        Logger::destroyInstance();
        state.counters["file_bytes_per_line"] =
            static_cast<double>(fileSize()) / static_cast<double>(state.iterations() * state.threads());
    }
}

// Every line written: each thread has statements of its own, each one within its count.
void BM_Logger(benchmark::State& state) {
    openLog(state);
    CBench b;
    const int first = state.thread_index() * (kWrittenLines / state.threads());
    int i = 0;
    for (auto _ : state) {
        b.lineOf(first + i, i);
        ++i;
    }
    closeLog(state);
}
BENCHMARK(BM_Logger)->Threads(1)->Iterations(kWrittenLines)->UseRealTime();
BENCHMARK(BM_Logger)->Threads(8)->Iterations(kWrittenLines / 8)->UseRealTime();

// One statement again and again, as a flood from outside makes it: past its count, lines are
// formatted and counted, not written.
void BM_LoggerFlood(benchmark::State& state) {
    openLog(state);
    CBench b;
    int i = 0;
    for (auto _ : state)
        b.line(++i);
    closeLog(state);
}
BENCHMARK(BM_LoggerFlood)->Threads(1)->Threads(8)->UseRealTime();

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
