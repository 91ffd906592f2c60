// The main window built as the program builds it, logging in by itself against the testbed
// backend: the logged-in page shows the masked account and the device serial, and the device
// registers with the communication server.
#include "app/core/cutils.h"
#include "app/core/settings.h"
#include "app/ui/mainframe.h"
#include "app/ui/mainframe_services.h"
#include "tests/support/backend_control.h"
#include "tests/support/test_env.h"
#include "tests/support/window_sink.h"

#include <QJsonObject>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using CommonUtils::CUtils;

TEST(MainFrameWithBackend, AutomaticLoginShowsAccountAndSerialAndRegistersTheDevice) {
    testsupport::ScopedEnvironment env(0.05);
    testsupport::BackendProcess backend;
    ASSERT_TRUE(backend.start(env, {"--account", "player01@qq.com:Hollow-2026:80012345"}));
    QString base = backend.baseUrl();
    env.writeSettings({{"LOGIN_BASE_URL", base.toStdString()},
                       {"SIGNAL_BASE_URL", base.toStdString()},
                       {"UPDATE_INI_URL", (base + "/download/update.ini").toStdString()}});
    // The program reads the settings just written.
    ASSERT_EQ(settings().LOGIN_BASE_URL, base);

    CUtils::init_config_path();
    ASSERT_TRUE(CUtils::set_login_account("player01@qq.com"));
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    ASSERT_TRUE(CUtils::set_auto_login(true));
    ASSERT_TRUE(CUtils::set_login_password("Hollow-2026"));

    auto frame = std::make_unique<CMainFrame>(nullptr, MainFrameServices::programHooks());
    EXPECT_TRUE(frame->isLoggedIn());
    auto* account = frame->findChild<QLineEdit*>(QStringLiteral("qlineEditAcount"));
    auto* serial = frame->findChild<QLineEdit*>(QStringLiteral("qlineEditDevicesn"));
    ASSERT_TRUE(account && serial);
    EXPECT_EQ(account->text(), QStringLiteral("pl***01@qq.com"));
    std::string storedSerial;
    ASSERT_TRUE(CUtils::get_client_guid(storedSerial));
    EXPECT_EQ(serial->text().toStdString(), storedSerial);

    std::optional<testsupport::BackendMessage> reg;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            reg = backend.control().waitForMethod(QStringLiteral("register_device_info"), 50ms);
            return reg.has_value();
        },
        20s));
    QJsonObject o = reg->json();
    EXPECT_EQ(o.value("qvid").toString(), QStringLiteral("80012345"));
    EXPECT_EQ(o.value("device_sn").toString().toStdString(), storedSerial);
    EXPECT_EQ(o.value("client_version").toString(), QStringLiteral("2.0.1.11"));

    int before = static_cast<int>(backend.control().messages().size());
    frame.reset();
    EXPECT_TRUE(backend.control().waitForMethod(QStringLiteral("goodbye"), 10s, before).has_value());
}

} // namespace
