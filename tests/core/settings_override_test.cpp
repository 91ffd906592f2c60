#include "app/core/cutils.h"
#include "app/core/logger.h"
#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "tests/support/logged_test.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <memory>

using CommonUtils::CUtils;

namespace {

// Each check runs in a freshly started copy of this test program, as a program meets its settings
// at start ("threadsafe" death tests start the program again and run the test up to the check).
// The parent makes the state folder; the child finds it through the environment and shares it.
class SettingsOverride : public ::testing::Test {
protected:
    static constexpr const char* kRootVariable = "BW_SETTINGS_TEST_ROOT";
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* root = std::getenv(kRootVariable)) {
            root_ = root; // the child: the parent's variables are already in place
            return;
        }
        env_ = std::make_unique<testsupport::ScopedEnvironment>();
        root_ = env_->root();
        ::setenv(kRootVariable, root_.c_str(), 1);
    }
    void TearDown() override {
        if (env_)
            ::unsetenv(kRootVariable);
    }
    void writeSettings(const std::map<std::string, std::string>& values) {
        if (env_)
            env_->writeSettings(values);
    }
    std::string root() const { return root_; }
    std::string appDir() const { return root_ + "/app"; }

private:
    std::unique_ptr<testsupport::ScopedEnvironment> env_;
    std::string root_;
};

const std::map<std::string, std::string> kOverrides = {
    {"LOGIN_BASE_URL", "http://127.0.0.1:4321"},
    {"RELAY_ACCESS_KEY", "relay-key-from-file-7731"},
    {"SERVER_TOKEN_SALT", "SaltFromFile0042"},
    {"GAME_TOKEN_PREFIX", "0123456789abcdef0123456789abcdef"},
    {"PASSWORD_SCRAMBLER_KEY", "ScramblerKeyFromFile000000000042"},
    {"EMAIL_DOMAINS", "@a.example,@b.example"},
};

// Exits 0 when the process's settings are the override file's, else prints what differs and exits 1.
void checkSettingsAndExit() {
    const BuiltinSettings& s = settings();
    bool ok = s.LOGIN_BASE_URL == QStringLiteral("http://127.0.0.1:4321") &&
              s.RELAY_ACCESS_KEY == QStringLiteral("relay-key-from-file-7731") &&
              s.SERVER_TOKEN_SALT == "SaltFromFile0042" && s.GAME_TOKEN_PREFIX == "0123456789abcdef0123456789abcdef" &&
              s.PASSWORD_SCRAMBLER_KEY == "ScramblerKeyFromFile000000000042" &&
              s.EMAIL_DOMAINS == QStringList({"@a.example", "@b.example"}) &&
              s.SIGNAL_BASE_URL == QStringLiteral("http://127.0.0.1:18080"); // not in the file: built in
    if (!ok)
        std::fprintf(stderr, "settings differ: %s\n", s.LOGIN_BASE_URL.toUtf8().constData());
    std::exit(ok ? 0 : 1);
}

TEST_F(SettingsOverride, FileValuesReplaceTheBuiltInOnes) {
    writeSettings(kOverrides);
    EXPECT_EXIT(checkSettingsAndExit(), ::testing::ExitedWithCode(0), "");
}

// Without an override file the login page offers two public mail providers, the game publisher's
// two domains and our own, in that order.
void checkBuiltInMailDomainsAndExit() {
    const QStringList want = {"@qq.com", "@163.com", "@ostravi.com", "@ostravi.cn", "@marlowen.com"};
    const QStringList& got = settings().EMAIL_DOMAINS;
    if (got != want)
        std::fprintf(stderr, "mail domains: %s\n", got.join(QLatin1Char(',')).toUtf8().constData());
    std::exit(got == want ? 0 : 1);
}

TEST_F(SettingsOverride, BuiltInMailDomains) {
    writeSettings({});
    EXPECT_EXIT(checkBuiltInMailDomainsAndExit(), ::testing::ExitedWithCode(0), "");
}

// The scrambler key comes from the settings: a password saved under one key does not come back
// under another, and neither key is written anywhere.
void scrambleWithFileKeyAndExit(const std::string& out) {
    const std::string s = CUtils::scramble_password("same password");
    testsupport::writeFile(out, s);
    std::exit(CUtils::unscramble_password(s) == "same password" ? 0 : 1);
}

TEST_F(SettingsOverride, ScramblerUsesTheConfiguredKey) {
    const std::string viaFile = root() + "/via-file.txt";
    writeSettings(kOverrides);
    EXPECT_EXIT(scrambleWithFileKeyAndExit(viaFile), ::testing::ExitedWithCode(0), "");
    writeSettings({});
    const std::string builtIn = root() + "/built-in.txt";
    EXPECT_EXIT(scrambleWithFileKeyAndExit(builtIn), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(testsupport::readFile(viaFile), "");
    EXPECT_NE(testsupport::readFile(viaFile), testsupport::readFile(builtIn));
}

// A run of the helpers that log, with secrets from the file: the log gives none of them away.
void logAndExit(const std::string& logFile) {
    Logger::instance(logFile, true);
    CUtils::init_config_path();
    CUtils::set_remember_pwd(true);
    CUtils::set_login_password("hunter2hunter2");
    CUtils::get_login_password();
    CUtils::rsa_public_encrypt("hunter2hunter2", CUtils::login_public_key());
    Utils::QAppManager::startProcess("/nonexistent/Brindleway_Setup.exe", "silence");
    Utils::QAppManager::clearExpiredLogs("/nonexistent");
    Logger::destroyInstance();
    std::exit(0);
}

TEST_F(SettingsOverride, NoSecretReachesTheLogOrTheLoginFile) {
    writeSettings(kOverrides);
    const std::string logFile = root() + "/log/Brindleway_test.log";
    EXPECT_EXIT(logAndExit(logFile), ::testing::ExitedWithCode(0), "");
    const std::string text = testsupport::readFile(logFile);
    EXPECT_NE(text.find("createprocess failed,err : 2"), std::string::npos) << text;
    std::vector<std::string> secrets;
    for (const char* k : {"RELAY_ACCESS_KEY", "SERVER_TOKEN_SALT", "GAME_TOKEN_PREFIX", "PASSWORD_SCRAMBLER_KEY"})
        secrets.push_back(kOverrides.at(k));
    testsupport::expectNoSecrets(text, secrets, "the log");
    testsupport::expectNoSecrets(testsupport::readFile(appDir() + "/configure.ini"), secrets, "configure.ini");
}

// What the main window does at construction: use the stored serial, or make and store one.
void serialOfThisRunAndExit(const std::string& out) {
    std::string serial;
    if (!CUtils::get_client_guid(serial) || serial.empty()) {
        serial = CUtils::make_device_serial();
        if (!CUtils::set_client_guid(serial))
            std::exit(1);
    }
    testsupport::writeFile(out, serial);
    std::exit(0);
}

TEST_F(SettingsOverride, DeviceSerialStaysTheSameAcrossRuns) {
    EXPECT_EXIT(serialOfThisRunAndExit(root() + "/first.txt"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(serialOfThisRunAndExit(root() + "/second.txt"), ::testing::ExitedWithCode(0), "");
    const std::string first = testsupport::readFile(root() + "/first.txt");
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(QString::fromStdString(first)).hasMatch()) << first;
    EXPECT_EQ(testsupport::readFile(root() + "/second.txt"), first);
}

// A process that is pointed at another settings file, or whose file is written again, reads it
// again; values handed out before stay valid.
TEST(SettingsSource, AnotherFileOrARewrittenFileIsReadAgain) {
    testsupport::ScopedEnvironment first;
    first.writeSettings({{"LOGIN_BASE_URL", "http://127.0.0.1:1111"}});
    const BuiltinSettings& before = settings();
    EXPECT_EQ(before.LOGIN_BASE_URL, QStringLiteral("http://127.0.0.1:1111"));
    EXPECT_EQ(&settings(), &before) << "an unchanged file is not read again";

    first.writeSettings({{"LOGIN_BASE_URL", "http://127.0.0.1:2222"}, {"EMAIL_DOMAINS", "@x.example"}});
    EXPECT_EQ(settings().LOGIN_BASE_URL, QStringLiteral("http://127.0.0.1:2222"));
    EXPECT_EQ(settings().EMAIL_DOMAINS, QStringList{"@x.example"});
    EXPECT_EQ(before.LOGIN_BASE_URL, QStringLiteral("http://127.0.0.1:1111"));
    {
        testsupport::ScopedEnvironment second;
        EXPECT_EQ(settings().LOGIN_BASE_URL, QStringLiteral("http://127.0.0.1:18080")); // built in
        second.writeSettings({{"LOGIN_BASE_URL", "http://127.0.0.1:3333"}});
        EXPECT_EQ(settings().LOGIN_BASE_URL, QStringLiteral("http://127.0.0.1:3333"));
    }
    EXPECT_EQ(settings().LOGIN_BASE_URL, QStringLiteral("http://127.0.0.1:2222"));
}

} // namespace
