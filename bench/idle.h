// What a process costs while it waits: the CPU time its threads have used and how often they were
// woken, read from /proc. Shared by the benchmarks that measure idle programs.
#pragma once

#include "tests/support/test_env.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace benchidle {

// The time every thread of `pid` has spent on a CPU, in seconds (the scheduler's nanosecond
// figure, not clock ticks), -1 when the process is gone. Threads that have ended are not counted.
inline double cpuSeconds(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    unsigned long long ns = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            ns += std::strtoull(testsupport::readFile(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10);
    }
    ::closedir(d);
    return static_cast<double>(ns) / 1e9;
}

// Context switches (voluntary and forced) summed over every thread of the process: each one a
// wake-up of an idle thread. -1 when the process is gone.
inline long long contextSwitches(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    long long total = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string status = testsupport::readFile(dir + "/" + e->d_name + "/status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t p = status.find(std::string("\n") + key);
            if (p != std::string::npos)
                total += std::atoll(status.c_str() + p + 1 + std::strlen(key));
        }
    }
    ::closedir(d);
    return total;
}

// The benchmarks' main: takes our own --idle-seconds=N (the length of the idle measurement, kept
// in `idleSeconds`), hands the rest to the benchmark library and runs what it selects.
inline int runBenchmarks(int argc, char** argv, int& idleSeconds) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0)
            idleSeconds = std::max(1, std::atoi(argv[i] + 15));
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchidle
