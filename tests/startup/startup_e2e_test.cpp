// The real Brindleway.exe started in each mode, with its state in a private folder.
#include "platform/desktop.h"
#include "platform/service_manager.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

namespace {

using namespace std::chrono_literals;

std::string today() {
    time_t now = ::time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%Y%m%d", &lt);
    return buf;
}

class StartupTest : public ::testing::Test {
protected:
    StartupTest() : env_(0.01) {
        // Nothing answers on these addresses, so network steps fail at once.
        env_.writeSettings({{"UPDATE_INI_URL", "http://127.0.0.1:1/update.ini"},
                            {"LOGIN_BASE_URL", "http://127.0.0.1:1"},
                            {"SIGNAL_BASE_URL", "http://127.0.0.1:1"}});
    }
    // A window program starts the service, which ends by itself (nothing to log in to); it is
    // waited for, so it never writes into this test's folder after the folder is gone.
    ~StartupTest() override {
        testsupport::waitFor(
            [] {
                unsigned long err = 0;
                auto service = platform::scm::Service::open("BrindlewayService", err);
                platform::scm::ServiceStatus status;
                return !service || !service->queryStatus(status, err) ||
                       status.currentState == platform::scm::SERVICE_STOPPED;
            },
            30s);
    }
    std::string logFile(const std::string& name) const { return env_.appDir() + "/log/" + name + "_" + today() + ".log"; }
    bool start(testsupport::ChildProcess& p, const std::vector<std::string>& args) {
        return p.start(testsupport::binPath("Brindleway.exe"), args, {}, env_.root() + "/out.txt");
    }
    size_t mainWindows() const {
        size_t n = 0;
        for (const auto& w : platform::desktop::enumWindows())
            n += w.title == "Skyhollow远程助手" ? 1 : 0;
        return n;
    }
    testsupport::ScopedEnvironment env_;
};

TEST_F(StartupTest, ServiceCommandLineLogsItsModeFirst) {
    testsupport::ChildProcess p;
    ASSERT_TRUE(start(p, {"--mod=service", "--port=9999"}));
    int code = -1;
    ASSERT_TRUE(p.wait(30s, &code));
    EXPECT_EQ(code, 0);
    std::string log = testsupport::readFile(logFile("Service"));
    std::string first = log.substr(0, log.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}:\d{3}\[INFO\]:start by model service,\r\n)")))
        << first;
}

TEST_F(StartupTest, DesktopAgentModeLogsItsMode) {
    testsupport::ChildProcess p;
    ASSERT_TRUE(start(p, {"-mod=desktopagent", "-port=1", "-agentid=7"}));
    p.wait(30s);
    p.stop();
    EXPECT_NE(testsupport::readFile(logFile("Desktopagent")).find("[INFO]:start by model desktopagent."),
              std::string::npos);
}

TEST_F(StartupTest, OtherModesStartTheWindowProgram) {
    const struct {
        std::vector<std::string> args;
        std::string logName;
    } cases[] = {{{"-mod=Service"}, "Service"}, {{}, "Brindleway"}, {{"-mod="}, "Brindleway"}};
    for (const auto& c : cases) {
        testsupport::ChildProcess p;
        ASSERT_TRUE(start(p, c.args));
        EXPECT_TRUE(testsupport::waitFor([&] { return mainWindows() == 1; }, 30s)) << c.logName;
        EXPECT_TRUE(p.running());
        p.stop();
        EXPECT_TRUE(testsupport::waitFor([&] { return mainWindows() == 0; }, 10s));
        EXPECT_TRUE(std::filesystem::exists(logFile(c.logName))) << logFile(c.logName);
    }
}

TEST_F(StartupTest, SecondWindowProgramHandsOverAndEnds) {
    testsupport::ChildProcess first;
    ASSERT_TRUE(start(first, {}));
    ASSERT_TRUE(testsupport::waitFor([&] { return mainWindows() == 1; }, 30s));
    testsupport::ChildProcess second;
    ASSERT_TRUE(start(second, {}));
    int code = -1;
    ASSERT_TRUE(second.wait(30s, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(mainWindows(), 1u);
    first.stop();
}

} // namespace
