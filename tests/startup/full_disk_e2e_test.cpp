// The real window program while the disk under its platform folder is full (small tmpfs mounts
// that the test fills, over the objects and services folders or over the whole root): the
// relay-address section that cannot be given its space is reported as a failed section, and the
// service start that cannot write its arguments is logged with that cause; the program keeps running.
#include "app/core/cutils.h"
#include "app/core/settings.h"
#include "platform/desktop.h"
#include "platform/service_manager.h"
#include "tests/startup/startup_fixture.h"
#include "tests/support/backend_control.h"
#include "tests/support/full_tmpfs.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace scm = platform::scm;

// The testbed backend with a saved automatic login, so that the window program fetches the server
// information and publishes the relay address; the service was installed while there was room.
class WindowProgramOnAFullDisk : public ::testing::Test {
protected:
    WindowProgramOnAFullDisk() : env_(0.05) {}
    void SetUp() override {
        // The program logs in with the backend, which decrypts with this build's own key.
        if (!testsupport::buildDecryptsLogin())
            GTEST_SKIP() << testsupport::kNoLoginKey;
        ASSERT_TRUE(backend_.start(env_, {"--account", "player01@qq.com:Hollow-2026:80012345"}));
        backend_.control().putFile("update.ini", "[UPDATE]\r\nVersion=" BRINDLEWAY_VERSION "\r\n");
        const std::string base = backend_.baseUrl().toStdString();
        env_.writeSettings({{"LOGIN_BASE_URL", base},
                            {"SIGNAL_BASE_URL", base},
                            {"BACKEND_BASE_URL", base + "/"},
                            {"UPDATE_INI_URL", base + "/download/update.ini"}});
        setConfigIniPath(QString::fromStdString(env_.appDir() + "/configure.ini"));
        using CommonUtils::CUtils;
        ASSERT_TRUE(CUtils::set_remember_pwd(true) && CUtils::set_auto_login(true) &&
                    CUtils::set_login_account("player01@qq.com") && CUtils::set_login_password("Hollow-2026"));
    }
    void installService() {
        scm::ServiceConfig cfg;
        cfg.name = "BrindlewayService";
        cfg.displayName = "BrindlewayService";
        cfg.serviceType = scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
        cfg.startType = scm::SERVICE_AUTO_START;
        cfg.commandLine = {testsupport::binPath("Brindleway.exe"), "--mod=service", "--port=9999"};
        unsigned long err = 0;
        ASSERT_TRUE(scm::Service::create(cfg, err)) << err;
    }
    // Starts the window program and expects its two reports while it keeps running.
    void expectReportsAndRunning(testsupport::ChildProcess& window) {
        ASSERT_TRUE(window.start(testsupport::binPath("Brindleway.exe"), {}, {}, env_.root() + "/window.out"));
        const std::string logPath = startuptest::todaysLog(env_.appDir(), "Brindleway");
        auto logHas = [&](const std::string& t) { return testsupport::readFile(logPath).find(t) != std::string::npos; };
        EXPECT_TRUE(
            testsupport::waitFor([&] { return logHas(",create file map error : 28") || !window.running(); }, 60s));
        EXPECT_TRUE(testsupport::waitFor([&] { return logHas("start service error:") || !window.running(); }, 60s));
        EXPECT_TRUE(window.running()) << "the window program ended\n" << testsupport::readFile(logPath);
        std::string log = testsupport::readFile(logPath);
        EXPECT_NE(log.find(",create file map error : 28"), std::string::npos) << log;
        EXPECT_NE(log.find("start service error:No space left on device"), std::string::npos) << log;
        EXPECT_EQ(log.find("Access is denied."), std::string::npos) << log;
    }
    testsupport::ScopedEnvironment env_;
    testsupport::BackendProcess backend_;
};

TEST_F(WindowProgramOnAFullDisk, ObjectsAndServicesFull) {
    testsupport::FullTmpfs objects(env_.platformDir() + "/objects");
    if (!objects.mounted())
        GTEST_SKIP() << objects.why();
    testsupport::FullTmpfs services(env_.platformDir() + "/services");
    ASSERT_TRUE(services.mounted()) << services.why();
    installService();
    ASSERT_TRUE(objects.fill());
    ASSERT_TRUE(services.fill());
    testsupport::ChildProcess window;
    expectReportsAndRunning(window);
    bool shown = false;
    for (const auto& w : platform::desktop::enumWindows())
        shown = shown || w.title == "Skyhollow远程助手";
    EXPECT_TRUE(shown);
    window.stop();
}

// The default root is a small per-user tmpfs: all of it full, the registry and the desktop too.
TEST_F(WindowProgramOnAFullDisk, TheWholePlatformRootFull) {
    testsupport::FullTmpfs root(env_.platformDir(), 512);
    if (!root.mounted())
        GTEST_SKIP() << root.why();
    installService();
    ASSERT_TRUE(root.fill());
    testsupport::ChildProcess window;
    expectReportsAndRunning(window);
    window.stop();
}

} // namespace
