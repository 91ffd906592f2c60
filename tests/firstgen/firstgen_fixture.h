// What the first-generation tests share: the real relay and the testbed backend that knows one
// account and sends its clients to that relay, in the test's own platform root.
#pragma once

#include "tests/support/backend_control.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace firstgentest {

struct Account {
    const char* account;
    const char* password;
    const char* accountId;
    const char* relayKey;
    const char* supporterKey;
};

class FirstGenBackendTest : public ::testing::Test {
protected:
    explicit FirstGenBackendTest(const Account& account) : account_(account) {}

    // The platform root under `timeScale`, the relay that takes the account's keys, and the
    // backend that knows the account and sends its clients to that relay.
    // Skipped in a build that holds no private key to decrypt the program's login password.
    void startRelayAndBackend(double timeScale) {
        if (!testsupport::buildDecryptsLogin())
            GTEST_SKIP() << testsupport::kNoLoginKey;
        env_ = std::make_unique<testsupport::ScopedEnvironment>(timeScale);
        testsupport::RelayProcess::Options relayOptions;
        relayOptions.licences = {account_.relayKey};
        relayOptions.supporterKey = account_.supporterKey;
        ASSERT_TRUE(relay_.start(relayOptions, env_->root() + "/relay.log"));
        std::string account = std::string(account_.account) + ":" + account_.password + ":" + account_.accountId;
        ASSERT_TRUE(backend_.start(
            *env_, {"--account", account, "--p2p-host", "127.0.0.1", "--p2p-port", std::to_string(relay_.port())}));
    }
    // The settings that send the program to the backend and let it log in to the relay.
    std::map<std::string, std::string> backendSettings() const {
        std::string base = backend_.baseUrl().toStdString();
        return {{"LOGIN_BASE_URL", base},
                {"SIGNAL_BASE_URL", base},
                {"BACKEND_BASE_URL", base + "/"},
                {"RELAY_ACCESS_KEY", account_.relayKey}};
    }

    Account account_;
    std::unique_ptr<testsupport::ScopedEnvironment> env_;
    testsupport::RelayProcess relay_;
    testsupport::BackendProcess backend_;
};

} // namespace firstgentest
