#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sched.h>
#include <string>

using namespace testsupport;

namespace {

// Whether the process blocks SIGTERM now, as read from its status ("SigBlk:", hex).
bool blocksTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

} // namespace

// A backend told to stop while it is still starting ends all the same. It takes its stop signal
// once it blocks it; one that comes before its servers listen must still end them. On a single
// processor its server threads get to run only when it waits, so the signal comes before they do.
TEST(BackendProgram, StopsWhenToldToWhileStarting) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    // A processor of its own for the backend, where there is one to spare from the test's.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &own) || (cpu == ::sched_getcpu() && CPU_COUNT(&own) > 1))
        ++cpu;
    const auto bound = std::chrono::seconds(sanitizedBuild() ? 60 : 20);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ScopedEnvironment env;
        ChildProcess backend;
        ASSERT_TRUE(backend.start(binPath("kpbackend"), {}, env.childEnvironment(), env.root() + "/backend.log"));
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(backend.pid(), sizeof one, &one);
        // Looked at without pause: the signal is to come as soon as the backend blocks it (or, when
        // that moment was missed, once it waits for the signal, its ports out).
        const std::string log = env.root() + "/backend.log";
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!blocksTerm(backend.pid()) && readFile(log).empty() && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(backend.running()) << readFile(log);
        ASSERT_EQ(::kill(backend.pid(), SIGTERM), 0);
        int code = -1;
        ASSERT_TRUE(backend.wait(bound, &code)) << "still running; " << readFile(log);
        EXPECT_EQ(code, 0) << readFile(log);
    }
}
