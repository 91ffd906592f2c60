/*
 * Builds one process-wide test world on first use: the Qt application, a scoped environment at
 * kTimeScale, a started backend, settings pointing the login and signal URLs at it, and the
 * logger's file. Helpers then serve Qt events while tests wait.
 */
#include "tests/link/link_fixture.h"

#include "app/core/logger.h"



#include <cstdio>
#include <filesystem>

namespace linktest {

namespace {

// argc and argv are static because QCoreApplication keeps referring to them for its whole life.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "link_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

bool g_ready = false;

} // namespace

World& world() {
    static World* w = [] {
        static World v;
        app();
        v.env = std::make_unique<testsupport::ScopedEnvironment>(kTimeScale);
        g_ready = v.backend.start(*v.env);
        QString base = v.backend.baseUrl();
        v.env->writeSettings({{"LOGIN_BASE_URL", base.toStdString()}, {"SIGNAL_BASE_URL", base.toStdString()}});
        std::filesystem::create_directories(v.env->root() + "/log");
        v.logPath = v.env->root() + "/log/link.log";
        Logger::instance(v.logPath);
        return &v;
    }();
    return *w;
}

bool worldReady() {
    world();
    return g_ready;
}

bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    QTimer tick;
    // The 5 ms timer wakes the blocking processEvents call, so the deadline is checked at least
    // that often.
    tick.start(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

std::string logText() {
    return testsupport::readFile(world().logPath);
}

} // namespace linktest
