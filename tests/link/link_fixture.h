// Shared set-up of the link tests: one state folder, one backend and the settings pointing at it
// for the whole test process (the settings and the time scale are read once per process), a Qt
// event loop that runs while the test waits on the backend, and the real request client's stand-in.
#pragma once

#include "app/client/loginflow.h"
#include "tests/support/backend_control.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace linktest {

// 30 s periods become 1.5 s, the 5 s request time-out 250 ms.
constexpr double kTimeScale = 0.05;

struct World {
    std::unique_ptr<testsupport::ScopedEnvironment> env;
    testsupport::BackendProcess backend;
    std::string logPath;
};

// Made on first use; false when the backend did not start.
World& world();
bool worldReady();

// Runs `f` on another thread while this thread serves Qt events; returns its result.
template <typename F> auto whilePumping(F f) -> decltype(f()) {
    auto fut = std::async(std::launch::async, f);
    QTimer tick;
    tick.start(5);
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return fut.get();
}

// Serves Qt events until `cond` holds or the time is up.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

std::string logText();

} // namespace linktest
