// The real window program while the disk under its objects and services folders is full (small
// tmpfs mounts that the test fills): the relay-address section that cannot be given its space is
// reported as a failed section, and the service start that cannot write its arguments is logged
// with that cause; the program keeps running.
#include "app/core/cutils.h"
#include "app/core/settings.h"
#include "platform/desktop.h"
#include "platform/service_manager.h"
#include "tests/support/backend_control.h"
#include "tests/support/full_tmpfs.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace std::chrono_literals;
namespace scm = platform::scm;

std::string today() {
    time_t now = ::time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%Y%m%d", &lt);
    return buf;
}

TEST(WindowProgramOnAFullDisk, ReportsTheFailedSectionAndServiceStartAndKeepsRunning) {
    testsupport::ScopedEnvironment env(0.05);
    testsupport::BackendProcess backend;
    ASSERT_TRUE(backend.start(env, {"--account", "player01@qq.com:Hollow-2026:80012345"}));
    backend.control().putFile("update.ini", "[UPDATE]\r\nVersion=" BRINDLEWAY_VERSION "\r\n");
    const std::string base = backend.baseUrl().toStdString();
    env.writeSettings({{"LOGIN_BASE_URL", base},
                       {"SIGNAL_BASE_URL", base},
                       {"BACKEND_BASE_URL", base + "/"},
                       {"UPDATE_INI_URL", base + "/download/update.ini"}});
    setConfigIniPath(QString::fromStdString(env.appDir() + "/configure.ini"));
    using CommonUtils::CUtils;
    ASSERT_TRUE(CUtils::set_remember_pwd(true) && CUtils::set_auto_login(true) &&
                CUtils::set_login_account("player01@qq.com") && CUtils::set_login_password("Hollow-2026"));

    testsupport::FullTmpfs objects(env.platformDir() + "/objects");
    if (!objects.mounted())
        GTEST_SKIP() << objects.why();
    testsupport::FullTmpfs services(env.platformDir() + "/services");
    ASSERT_TRUE(services.mounted()) << services.why();
    // Installed earlier, while there was room.
    scm::ServiceConfig cfg;
    cfg.name = "BrindlewayService";
    cfg.displayName = "BrindlewayService";
    cfg.serviceType = scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
    cfg.startType = scm::SERVICE_AUTO_START;
    cfg.commandLine = {testsupport::binPath("Brindleway.exe"), "--mod=service", "--port=9999"};
    unsigned long err = 0;
    ASSERT_TRUE(scm::Service::create(cfg, err)) << err;
    ASSERT_TRUE(objects.fill());
    ASSERT_TRUE(services.fill());

    testsupport::ChildProcess window;
    ASSERT_TRUE(window.start(testsupport::binPath("Brindleway.exe"), {}, {}, env.root() + "/window.out"));
    const std::string logPath = env.appDir() + "/log/Brindleway_" + today() + ".log";
    auto logHas = [&](const std::string& text) {
        return testsupport::readFile(logPath).find(text) != std::string::npos;
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return logHas(",create file map error : 28") || !window.running(); }, 60s));
    EXPECT_TRUE(testsupport::waitFor([&] { return logHas("start service error:") || !window.running(); }, 60s));
    EXPECT_TRUE(window.running()) << "the window program ended\n" << testsupport::readFile(logPath);
    std::string log = testsupport::readFile(logPath);
    EXPECT_NE(log.find(",create file map error : 28"), std::string::npos) << log;
    EXPECT_NE(log.find("start service error:No space left on device"), std::string::npos) << log;
    EXPECT_EQ(log.find("Access is denied."), std::string::npos) << log;
    bool shown = false;
    for (const auto& w : platform::desktop::enumWindows())
        shown = shown || w.title == "Skyhollow远程助手";
    EXPECT_TRUE(shown);
    window.stop();
}

} // namespace
