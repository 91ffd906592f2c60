// Shared set-up of the session tests: a private environment, a log file, the fake main window, a
// scripted service peer and the flow under test. Qt needs an application object for the local
// socket's notifier.
#pragma once

#include "app/client/sessionflow.h"
#include "app/core/logger.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "fake_session_host.h"
#include "platform/environment.h"
#include "tests/support/test_env.h"
#include "tests/support/udp_service_peer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sessiontest {

using namespace std::chrono_literals;

// The test process runs with this time scale (set for the whole executable by its CMake entry).
constexpr double kTimeScale = 0.05;
constexpr auto kWait = 10s;

inline void ensureApp() {
    static int argc = 1;
    static char name[] = "session_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Runs the event loop until `cond` holds or `timeout` passes.
inline bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline std::string mappingName() {
    return settings().SERVICE_PORT_MAPPING.toStdString();
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        Logger::instance(env.root() + "/session.log", false);
    }
    void TearDown() override {
        flow.reset();
        Logger::destroyInstance();
    }

    // A peer whose port is published at once, and the flow.
    void startPeer(bool publish = true) {
        peer = std::make_unique<testsupport::UdpServicePeer>(mappingName(), publish);
    }
    SessionFlow& makeFlow() {
        flow = std::make_unique<SessionFlow>(host);
        return *flow;
    }
    std::string log() const { return testsupport::readFile(env.root() + "/session.log"); }
    // The place piece (the method, without its line number) of every log line that holds `text`.
    std::vector<std::string> placesOf(const std::string& text) const {
        std::vector<std::string> places;
        const std::string all = log();
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
            size_t lineStart = all.rfind('\n', pos);
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            size_t head = all.find("]:", lineStart);
            if (head == std::string::npos || head > pos) {
                places.emplace_back();
                continue;
            }
            std::string place = all.substr(head + 2, pos - head - 2);
            while (!place.empty() && std::isdigit(static_cast<unsigned char>(place.back())))
                place.pop_back();
            places.push_back(place);
        }
        return places;
    }
    std::string request(const std::string& sn, const std::string& qvid) const {
        return "{\"device_sn\":\"" + sn + "\",\"qvid\":\"" + qvid + "\"}";
    }
    void deliver(const std::string& payload) {
        flow->onRequestRemotecontrol(payload.data(), static_cast<int>(payload.size()));
    }
    // A session event from the service to the registered local socket, handled on the event loop.
    bool serviceEvent(uint32_t type, const std::string& json, size_t expectSentAfter) {
        if (!peer->sendToRegistered(type, json))
            return false;
        return pumpUntil([&] { return host.sent.size() >= expectSentAfter; });
    }

    testsupport::ScopedEnvironment env{kTimeScale};
    FakeSessionHost host;
    std::unique_ptr<testsupport::UdpServicePeer> peer;
    std::unique_ptr<SessionFlow> flow;
};

} // namespace sessiontest
