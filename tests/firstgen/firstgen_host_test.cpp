// The first-generation host in this process against the real backend, relay and supporter, with
// the test holding the main thread: what a relay disconnection handled late on the main thread ends.
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/firstgen/firstgen_host.h"
#include "tests/firstgen/firstgen_fixture.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kAccount = "player02@qq.com";
constexpr const char* kPassword = "Hollow-2026";
constexpr const char* kAccountId = "80012346";
constexpr const char* kRelayKey = "firstgen-host-relay-key";
constexpr const char* kSupporterKey = "firstgen-host-supporter-key";

class FirstGenHostTest : public firstgentest::FirstGenBackendTest {
protected:
    FirstGenHostTest() : FirstGenBackendTest({kAccount, kPassword, kAccountId, kRelayKey, kSupporterKey}) {}

    void SetUp() override {
        startRelayAndBackend(0.1);
        if (HasFatalFailure() || IsSkipped())
            return;
        env_->writeSettings(backendSettings());
        logPath_ = env_->root() + "/host.log";
        Logger::instance(logPath_);
    }
    void TearDown() override {
        Logger::destroyInstance();
        backend_.stop();
        relay_.stop();
    }
    bool logHas(const std::string& text) const { return readFile(logPath_).find(text) != std::string::npos; }
    size_t logCount(const std::string& text) const {
        std::string l = readFile(logPath_);
        size_t n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1))
            ++n;
        return n;
    }
    // The one desktop session the relay lists for its one client; empty when there is none.
    bool offeredSession(std::string& address, std::string& session) {
        auto clients = relay_.clients();
        if (clients.size() != 1)
            return false;
        auto sessions = relay_.sessions(clients[0]);
        if (sessions.size() != 1)
            return false;
        address = clients[0];
        session = sessions[0].substr(0, sessions[0].find(':')); // listed as name:kind
        return true;
    }

    std::string logPath_;
};

// Our own relay logout comes back as a disconnection that the main thread handles after whatever it
// was busy with: here a new request that logged in again and offered a session. That session stays
// and a supporter can join it.
TEST_F(FirstGenHostTest, OurOwnLogoutReportedLateLeavesTheNextRequestsSession) {
    firstgen::FirstGenHost host;
    MainFrameHooks hooks = host.hooks();
    ASSERT_TRUE(hooks.login(kAccount, kPassword)) << readFile(logPath_);
    ASSERT_EQ(hooks.requestCommunicationServerInfo(), 0) << readFile(logPath_);
    ASSERT_FALSE(host.relayAddress().isEmpty());
    host.initSdk();
    ASSERT_TRUE(host.createSdkClient());
    // The window has no device serial here, so the request names none either.
    const char request[] = "{\"method\":\"request_remote_control\",\"device_sn\":\"\"}";

    host.onRequestRemotecontrol(request, static_cast<int>(sizeof(request) - 1));
    std::string firstAddress, firstSession;
    ASSERT_TRUE(waitFor([&] { return offeredSession(firstAddress, firstSession); }, 15s)) << readFile(logPath_);

    // Five misses, logout or quit end the control with the relay logout; the SDK reports the
    // disconnection on its thread while this (the main) thread goes on without looking at events.
    ASSERT_TRUE(host.logoutP2PServer());
    ASSERT_TRUE(waitFor([&] { return logHas(",disconnect from p2p server."); }, 15s));
    ASSERT_TRUE(waitFor([&] { return relay_.clients().empty(); }, 15s));

    host.onRequestRemotecontrol(request, static_cast<int>(sizeof(request) - 1));
    // The line follows the wake-up of the waiting request.
    ASSERT_TRUE(waitFor([&] { return logCount(",client login success.") == 2; }, 15s));
    std::string secondAddress, secondSession;
    ASSERT_TRUE(waitFor([&] { return offeredSession(secondAddress, secondSession); }, 15s)) << readFile(logPath_);
    EXPECT_NE(secondSession, firstSession);

    // Now the main thread gets to the queued disconnection.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay_.port(), kSupporterKey, env_->root() + "/supporter.log"));
    EXPECT_GT(supporter.join(secondAddress, secondSession), 0) << readFile(logPath_);
    EXPECT_EQ(relay_.clients(), std::vector<std::string>{secondAddress});
    EXPECT_EQ(relay_.sessions(secondAddress).size(), 1u);
}

} // namespace
