// What the update tests share: one download server and one maker CA for the test process (the
// built-in settings are read once per process, so every test names the same server and CA), and a
// fresh state folder, log file and settings per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/signing.h"
#include "tests/support/test_env.h"
#include "tests/support/window_sink.h"
#include "tests/update/update_server.h"

namespace updatetest {

// Every period and time-out of the update code at a hundredth: checks every 1.8 s.
constexpr double kTimeScale = 0.01;

UpdateServer& server();
const testsupport::SigningAuthority& maker();

// Setup programs: the recordargs program signed in different ways (OtherBuild: as the maker, under
// the CA another build of these sources made for itself).
enum class SetupKind { Valid, Unsigned, OtherSigner, UntrustedRoot, OtherBuild, ChangedByte };
std::string setupBytes(SetupKind kind);

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string appDir() const { return env_->appDir(); }
    std::string setupPath() const { return appDir() + "/Brindleway_Setup.exe"; }
    std::string recordPath() const { return appDir() + "/recorded_args.txt"; }
    bool started() const;
    // Waits for the started program's record; its text ("" when nothing started in time).
    std::string waitForStart(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::string logText() const;
    // Files in the application folder whose name starts with "Brindleway_Setup.exe".
    std::vector<std::string> setupFiles() const;

    std::unique_ptr<testsupport::ScopedEnvironment> env_;
    std::string logPath_;
};

} // namespace updatetest
