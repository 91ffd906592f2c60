// The first-generation program end to end on loopback: the real backend, relay and supporter, the
// program logging in from its saved login, and one remote-control request through to its end.
#include "app/core/cutils.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "tests/support/backend_control.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kAccount = "player01@qq.com";
constexpr const char* kPassword = "Hollow-2026";
constexpr const char* kAccountId = "80012345";
constexpr const char* kRelayKey = "firstgen-relay-key";
constexpr const char* kSupporterKey = "firstgen-supporter-key";

class FirstGenRoad : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ScopedEnvironment>(0.1);
        RelayProcess::Options relayOptions;
        relayOptions.licences = {kRelayKey};
        relayOptions.supporterKey = kSupporterKey;
        ASSERT_TRUE(relay_.start(relayOptions, env_->root() + "/relay.log"));
        std::string account = std::string(kAccount) + ":" + kPassword + ":" + kAccountId;
        ASSERT_TRUE(backend_.start(
            *env_, {"--account", account, "--p2p-host", "127.0.0.1", "--p2p-port", std::to_string(relay_.port())}));
        ASSERT_TRUE(supporter_.start(relay_.port(), kSupporterKey, env_->root() + "/supporter.log"));
        QString base = backend_.baseUrl();
        env_->writeSettings({{"LOGIN_BASE_URL", base.toStdString()},
                             {"SIGNAL_BASE_URL", base.toStdString()},
                             {"BACKEND_BASE_URL", base.toStdString() + "/"},
                             {"UPDATE_INI_URL", base.toStdString() + "/download/update.ini"},
                             {"RELAY_ACCESS_KEY", kRelayKey}});
        setConfigIniPath(QString::fromStdString(env_->appDir() + "/configure.ini"));
        using CommonUtils::CUtils;
        ASSERT_TRUE(CUtils::set_remember_pwd(true) && CUtils::set_auto_login(true) &&
                    CUtils::set_login_account(kAccount) && CUtils::set_login_password(kPassword));
    }

    void TearDown() override {
        program_.stop();
        supporter_.stop();
        backend_.stop();
        relay_.stop();
    }

    bool startProgram(ChildProcess& child, const std::string& out) {
        return child.start(binPath("Brindleway_firstgen.exe"), {}, env_->childEnvironment(), env_->root() + out);
    }
    const BackendControl& backend() const { return backend_.control(); }
    std::string logPath() const { return env_->appDir() + "/Brindleway_firstgen.log"; }
    int mark() const {
        auto all = backend().messages();
        return all.empty() ? 0 : all.back().index;
    }

    std::unique_ptr<ScopedEnvironment> env_;
    RelayProcess relay_;
    BackendProcess backend_;
    SupporterProcess supporter_;
    ChildProcess program_;
};

TEST_F(FirstGenRoad, RequestFeedbackJoinStatusAndLeave) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));

    // Registration after the connect: the fixed "ver" and no client version or type.
    auto reg = backend().waitForMethod("register_device_info", 60s);
    ASSERT_TRUE(reg) << readFile(logPath());
    QJsonObject r = reg->json();
    EXPECT_EQ(r.value("ver").toString(), "25");
    EXPECT_EQ(r.value("qvid").toString(), kAccountId);
    EXPECT_FALSE(r.contains("client_version"));
    const QString sn = r.value("device_sn").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(sn).hasMatch()) << sn.toStdString();

    // The first request logs the client in to the relay and answers with one desktop session.
    int before = mark();
    ASSERT_TRUE(backend().requestRemoteControl());
    auto feedback = backend().waitForMethod("feedback_request", 60s, before);
    ASSERT_TRUE(feedback) << readFile(logPath());
    QJsonObject f = feedback->json();
    EXPECT_EQ(f.value("verify").toInt(-1), 0);
    EXPECT_EQ(f.value("device_sn").toString(), sn);
    QJsonObject session = f.value("session_object").toObject();
    const QString linkAddress = session.value("link_address").toString();
    const QString desktopSession = session.value("desktop_session").toString();
    ASSERT_FALSE(linkAddress.isEmpty());
    ASSERT_FALSE(desktopSession.isEmpty());
    EXPECT_TRUE(session.contains("sound_session"));
    EXPECT_EQ(session.value("sound_session").toString(), "");

    // The supporter joins: status reports follow with the relay's connection kind, without device_sn.
    before = mark();
    int kind = supporter_.join(linkAddress.toStdString(), desktopSession.toStdString(), 3);
    ASSERT_GT(kind, 0);
    auto first = backend().waitForMethod("rrs", 30s, before);
    ASSERT_TRUE(first) << readFile(logPath());
    auto second = backend().waitForMethod("rrs", 30s, first->index);
    ASSERT_TRUE(second) << "status is reported again while the session stays connected";
    for (const auto& m : {*first, *second}) {
        QJsonObject o = m.json();
        EXPECT_EQ(o.value("sessionid").toString(), desktopSession);
        EXPECT_EQ(o.value("status").toInt(), 1);
        EXPECT_EQ(o.value("connecttype").toInt(), kind);
        EXPECT_FALSE(o.contains("device_sn"));
    }

    // The supporter leaves: the session-end text (no method, UTF-8), then the link is built anew
    // and the device registers again with the same serial.
    before = mark();
    ASSERT_TRUE(supporter_.leave());
    auto end = backend().waitForType(PKT_RCTERNIMAL, 30s, before);
    ASSERT_TRUE(end) << readFile(logPath());
    QJsonObject e = end->json();
    EXPECT_FALSE(e.contains("method"));
    EXPECT_EQ(e.value("device_sn").toString(), sn);
    EXPECT_EQ(e.value("sessionid").toString(), desktopSession);
    auto again = backend().waitForMethod("register_device_info", 30s, end->index);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->json().value("device_sn").toString(), sn);

    // A second request while logged in: another desktop session at once, verify 0.
    before = mark();
    ASSERT_TRUE(backend().requestRemoteControl());
    auto feedback2 = backend().waitForMethod("feedback_request", 60s, before);
    ASSERT_TRUE(feedback2);
    EXPECT_EQ(feedback2->json().value("verify").toInt(-1), 0);
    QString secondSession = feedback2->json().value("session_object").toObject().value("desktop_session").toString();
    EXPECT_FALSE(secondSession.isEmpty());
    EXPECT_NE(secondSession, desktopSession);

    // One log file in the program's folder, lines in this build's style.
    std::string log = readFile(logPath());
    EXPECT_NE(log.find("[" + std::to_string(program_.pid()) + "][INFO]:"), std::string::npos) << log;
    EXPECT_NE(log.find(",client login success."), std::string::npos);
    EXPECT_EQ(log.find(kRelayKey), std::string::npos) << "the relay credential is never logged";
}

TEST_F(FirstGenRoad, SecondStartEndsWithCodeZeroBeforeAnyLogLine) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    ASSERT_TRUE(backend().waitForMethod("register_device_info", 60s)) << readFile(logPath());

    ChildProcess second;
    ASSERT_TRUE(startProgram(second, "/firstgen-second.out"));
    int code = -1;
    ASSERT_TRUE(second.wait(30s, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(program_.running());
    std::string log = readFile(logPath());
    EXPECT_EQ(log.find("[" + std::to_string(second.pid()) + "]"), std::string::npos) << log;
}

TEST_F(FirstGenRoad, DeviceSerialChangesAtEveryStart) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    auto one = backend().waitForMethod("register_device_info", 60s);
    ASSERT_TRUE(one);
    program_.stop();
    int before = mark();
    ChildProcess again;
    ASSERT_TRUE(startProgram(again, "/firstgen-again.out"));
    auto two = backend().waitForMethod("register_device_info", 60s, before);
    ASSERT_TRUE(two);
    EXPECT_NE(one->json().value("device_sn").toString(), two->json().value("device_sn").toString());
    again.stop();
}

} // namespace
