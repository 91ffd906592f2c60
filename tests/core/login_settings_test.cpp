/*
 * Checks the login settings that CUtils keeps in configure.ini in the program's folder, the device
 * serial it keeps in the registry, and the Run entry that starts the program at boot. The fixture
 * gives each test its own ScopedEnvironment and points the config path at that folder. It saves
 * the old path before init_config_path changes it and restores it afterwards. Every TearDown,
 * failed tests included, also checks that neither the log nor the file holds any secret setting
 * value, so each test tests that too.
 */
#include "app/core/cutils.h"
#include "app/core/registry_keys.h"
#include "app/core/settings.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "tests/support/kill_after_rename.h"
#include "tests/support/logged_test.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using CommonUtils::CUtils;
using platform::registry::Hive;

namespace {

// Turns secretSettingValues into std::string so expectNoSecrets can search the raw text of the log
// and of the file.
std::vector<std::string> secrets() {
    std::vector<std::string> out;
    for (const QString& s : secretSettingValues())
        out.push_back(s.toStdString());
    return out;
}

class LoginSettings : public testsupport::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // This must come before init_config_path, which replaces the path that TearDown restores.
        saved_ = configIniPath();
        CUtils::init_config_path();
    }
    void TearDown() override {
        // Neither the log nor the stored file may give a secret setting away.
        testsupport::expectNoSecrets(logText(), secrets(), "the log");
        // This runs before the path is restored, while ini() still names this test's file.
        testsupport::expectNoSecrets(testsupport::readFile(ini()), secrets(), "configure.ini");
        setConfigIniPath(saved_);
        LoggedTest::TearDown();
    }
    std::string ini() const { return env_.appDir() + "/configure.ini"; }
    std::string stored(const char* key) const { return platform::profile::getString(ini(), "LOGIN", key, "<none>"); }

    testsupport::ScopedEnvironment env_;
    QString saved_;
};

TEST_F(LoginSettings, ConfigPathIsInTheProgramsFolder) {
    EXPECT_EQ(configIniPath().toStdString(), ini());
}

TEST_F(LoginSettings, WithoutTheFileEverythingReadsEmpty) {
    EXPECT_EQ(CUtils::get_login_account(), "");
    EXPECT_EQ(CUtils::get_login_password(), "");
    EXPECT_FALSE(CUtils::get_auto_login());
    EXPECT_FALSE(CUtils::get_remember_pwd());
    // None of the four reads creates the file.
    EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(LoginSettings, FirstWriteCreatesAPrivateFileWithTheLoginSection) {
    ASSERT_TRUE(CUtils::set_login_account("13812345678"));
    struct stat st {};
    ASSERT_EQ(::stat(ini().c_str(), &st), 0);
    // The 0777 mask drops the file-type bits, leaving only owner read and write. The expected text
    // shows CRLF line ends and the key spelled as it is in the code.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readFile(ini()), "[LOGIN]\r\nAcount=13812345678\r\n");
    EXPECT_EQ(CUtils::get_login_account(), "13812345678");
}

// A configure.ini edited by hand: the settings calls read what the player's file says, and a write
// changes its own line only, so a later read still finds every other setting as before.
TEST_F(LoginSettings, AHandEditedFileKeepsItsMeaningAcrossWrites) {
    const struct {
        const char* name;
        const char* file;
        bool autoLogin; // before and after the writes
        const char* account;
    } cases[] = {
        {"two equal keys", "[LOGIN]\r\nAcount=13800138000\r\nautoLogin=1\r\nautoLogin=0\r\nrememberPwd=0\r\n", true,
         "13800138000"},
        {"a second section of the name", "[LOGIN]\r\nAcount=a\r\n[LOGIN]\r\nautoLogin=1\r\n", false, "a"},
        {"comments and a line without =",
         "; player's notes\r\n[LOGIN]\r\n; mine\r\nAcount=b\r\nnote\r\nautoLogin=1\r\n", true, "b"},
        {"lone CR line ends", "[LOGIN]\rAcount=13800138000\rautoLogin=1\r", true, "13800138000"},
        {"byte order mark", "\xEF\xBB\xBF[LOGIN]\r\nAcount=c\r\nautoLogin=1\r\n", true, "c"},
    };
    // For each case, the file is replaced by the hand-written text, read, then written three
    // times, and the original meaning must survive each write.
    for (const auto& c : cases) {
        testsupport::writeFile(ini(), c.file);
        // With autoLogin=1 then autoLogin=0 the expected true shows the first of two equal keys
        // wins. With autoLogin=1 only in a second [LOGIN] the expected false shows only the first
        // section counts.
        EXPECT_EQ(CUtils::get_auto_login(), c.autoLogin) << c.name;
        EXPECT_EQ(CUtils::get_login_account(), c.account) << c.name;
        ASSERT_TRUE(CUtils::set_login_account(c.account)) << c.name;
        EXPECT_EQ(CUtils::get_auto_login(), c.autoLogin) << c.name;
        ASSERT_TRUE(CUtils::set_remember_pwd(true)) << c.name;
        EXPECT_TRUE(CUtils::set_login_password("secret")) << c.name;
        EXPECT_EQ(CUtils::get_login_password(), "secret") << c.name;
        EXPECT_EQ(CUtils::get_auto_login(), c.autoLogin) << c.name;
        EXPECT_EQ(CUtils::get_login_account(), c.account) << c.name;
        const std::string text = testsupport::readFile(ini());
        // A preserved fragment is only checked when that case's original file contained it.
        for (const char* kept : {"; player's notes", "; mine", "note\r\n", "\xEF\xBB\xBF"}) {
            if (std::string(c.file).find(kept) != std::string::npos) {
                EXPECT_NE(text.find(kept), std::string::npos) << c.name << ": " << kept;
            }
        }
    }
}

TEST_F(LoginSettings, FlagsAreTrueOnlyForTheIntegerOne) {
    ASSERT_TRUE(CUtils::set_auto_login(true));
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    EXPECT_EQ(stored("autoLogin"), "1");
    EXPECT_EQ(stored("rememberPwd"), "1");
    EXPECT_TRUE(CUtils::get_auto_login());
    EXPECT_TRUE(CUtils::get_remember_pwd());
    // Only the exact text "1" reads as true. "2", a word and the empty string all read false.
    const std::pair<const char*, bool> table[] = {
        {"1", true}, {"0", false}, {"2", false}, {"word", false}, {"", false}};
    for (auto& [text, expected] : table) {
        ASSERT_EQ(platform::profile::writeString(ini(), "LOGIN", "autoLogin", text), 0u);
        // A lower-case section and an upper-case key still reach the same entry, so the profile
        // lookup ignores case. writeString returns 0 on success.
        ASSERT_EQ(platform::profile::writeString(ini(), "login", "REMEMBERPWD", text), 0u);
        EXPECT_EQ(CUtils::get_auto_login(), expected) << text;
        EXPECT_EQ(CUtils::get_remember_pwd(), expected) << text;
    }
    ASSERT_TRUE(CUtils::set_auto_login(false));
    EXPECT_EQ(stored("autoLogin"), "0");
}

TEST_F(LoginSettings, LongAccountComesBackCutTo259) {
    const std::string account(300, '7');
    ASSERT_TRUE(CUtils::set_login_account(account));
    // A 300-character account reads back as its first 259 characters.
    EXPECT_EQ(CUtils::get_login_account(), account.substr(0, 259));
}

TEST_F(LoginSettings, PasswordRoundTripWhileRemembered) {
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    std::vector<std::string> passwords = {"a",
                                          "abc12Z",
                                          "pass+/word?",
                                          ">>>???",
                                          "caf\xc3\xa9",
                                          "end!",
                                          "x y ",
                                          std::string(141, 'k'),
                                          "\xe4\xb8\xad\xe6\x96\x87"};
    for (const auto& pw : passwords) {
        ASSERT_TRUE(CUtils::set_login_password(pw)) << pw;
        EXPECT_EQ(CUtils::get_login_password(), pw);
        // Only passwords of six or more characters are checked, since a shorter one could turn up
        // in the stored text by chance.
        if (pw.size() >= 6) {
            EXPECT_EQ(stored("pwd").find(pw), std::string::npos) << "the password is not stored as typed";
        }
        // The stored form stays within the 259 characters that a read returns.
        EXPECT_LE(stored("pwd").size(), 259u);
    }
    // An empty password reads back empty.
    ASSERT_TRUE(CUtils::set_login_password(""));
    EXPECT_EQ(CUtils::get_login_password(), "");
}

TEST_F(LoginSettings, EveryLengthThatFitsReadsBack) {
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    for (size_t len = 1; len <= 141; ++len) {
        std::string pw;
        for (size_t i = 0; i < len; ++i)
            pw += "?>~+/aZ9"[(i * 7 + len) % 8];
        ASSERT_TRUE(CUtils::set_login_password(pw)) << len;
        ASSERT_EQ(CUtils::get_login_password(), pw) << len;
    }
}

TEST_F(LoginSettings, PasswordTooLongForTheFileIsRefusedNotMangled) {
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    ASSERT_TRUE(CUtils::set_login_password("short"));
    // 142 characters is one past the largest length that reads back. The call fails and also
    // removes the earlier "short": the key is absent and the read is empty.
    EXPECT_FALSE(CUtils::set_login_password(std::string(142, 'k')));
    EXPECT_EQ(stored("pwd"), "<none>");
    EXPECT_EQ(CUtils::get_login_password(), "");
}

// The saved password is kept while either box is on and goes when both are off; a save that
// writes nothing says so.
TEST_F(LoginSettings, PasswordIsKeptWhileEitherBoxIsOn) {
    const struct {
        bool remember;
        bool autoLogin;
        bool kept;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        // The trace reads, for example, "10" for remember on and automatic login off.
        SCOPED_TRACE(std::to_string(c.remember) + std::to_string(c.autoLogin));
        // Each case starts with remember on, so the password can be stored whatever the previous
        // case left.
        ASSERT_TRUE(CUtils::set_remember_pwd(true));
        ASSERT_TRUE(CUtils::set_login_password("hunter2"));
        ASSERT_TRUE(CUtils::set_auto_login(c.autoLogin));
        ASSERT_TRUE(CUtils::set_remember_pwd(c.remember));
        EXPECT_EQ(CUtils::get_remember_pwd(), c.remember);
        EXPECT_EQ(CUtils::get_auto_login(), c.autoLogin);
        EXPECT_EQ(CUtils::get_login_password(), c.kept ? "hunter2" : "");
        // The setter's result says whether it wrote; with both boxes off it writes nothing and
        // returns false.
        EXPECT_EQ(CUtils::set_login_password("other1"), c.kept);
        EXPECT_EQ(CUtils::get_login_password(), c.kept ? "other1" : "");
        if (!c.kept) {
            // With both boxes off, not even the key name "pwd" is left in the file.
            EXPECT_EQ(testsupport::readFile(ini()).find("pwd"), std::string::npos) << testsupport::readFile(ini());
        }
    }
}

// Turning the last box off, with the program killed after each of its writes in turn: the file
// never holds the password with both boxes off, which the next start would fill in.
TEST_F(LoginSettings, AKillWhileTheLastBoxGoesOffNeverLeavesThePasswordBehind) {
    const struct {
        const char* name;
        // The setter of whichever box is still on; the other box is already off.
        bool (*turnOff)(bool);
        bool remember;
        bool autoLogin;
    } cases[] = {{"remember-password off", &CUtils::set_remember_pwd, true, false},
                 {"automatic login off", &CUtils::set_auto_login, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int kills = 0;
        // Kills after write n for n = 1 to 9. The loop ends at the first n where killAfterRename
        // reports no kill, meaning the change finished in fewer writes.
        for (int n = 1; n < 10; ++n) {
            SCOPED_TRACE("killed after write " + std::to_string(n));
            // The state is rebuilt each round because the previous kill may have left it partly
            // changed.
            ASSERT_TRUE(CUtils::set_remember_pwd(true));
            ASSERT_TRUE(CUtils::set_login_password("hunter2"));
            ASSERT_TRUE(CUtils::set_auto_login(c.autoLogin));
            ASSERT_TRUE(CUtils::set_remember_pwd(c.remember));
            ASSERT_EQ(CUtils::get_login_password(), "hunter2");
            const bool killed = testsupport::killAfterRename(n, [&] { c.turnOff(false); });
            const bool bothOff = !CUtils::get_remember_pwd() && !CUtils::get_auto_login();
            // The rule that must hold after any kill: a password may be present only while a box
            // is on.
            EXPECT_FALSE(bothOff && !CUtils::get_login_password().empty()) << testsupport::readFile(ini());
            if (!killed)
                break;
            ++kills;
        }
        // The change is at least one write, and a kill after the last one leaves it complete.
        EXPECT_GE(kills, 1);
        EXPECT_FALSE(CUtils::get_remember_pwd() || CUtils::get_auto_login());
        EXPECT_EQ(CUtils::get_login_password(), "");
    }
}

TEST_F(LoginSettings, HandEditedPasswordGivesSomeOtherText) {
    ASSERT_TRUE(CUtils::set_remember_pwd(true));
    ASSERT_EQ(platform::profile::writeString(ini(), "LOGIN", "pwd", "%%not base64 at all%%"), 0u);
    // An edited stored value does not come back as the typed text.
    EXPECT_NE(CUtils::get_login_password(), "%%not base64 at all%%");
}

TEST_F(LoginSettings, DeviceSerialIsStoredAndStable) {
    std::string serial = "untouched";
    // With no stored serial, the call fails and leaves its out argument as it was.
    EXPECT_FALSE(CUtils::get_client_guid(serial));
    EXPECT_EQ(serial, "untouched");
    const std::string made = CUtils::make_device_serial();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(QString::fromStdString(made)).hasMatch()) << made;
    // Two calls give different serials, so a serial is only stable once stored.
    EXPECT_NE(CUtils::make_device_serial(), made);
    ASSERT_TRUE(CUtils::set_client_guid(made));
    std::string value;
    // Reads the value straight from the current user's registry. A return of 0 means it was found.
    ASSERT_EQ(platform::registry::getString(Hive::CurrentUser, "SOFTWARE\\Marlowen\\Brindleway", "client_guid", value),
              0u);
    EXPECT_EQ(value, made);
    ASSERT_TRUE(CUtils::get_client_guid(serial));
    EXPECT_EQ(serial, made);
}

TEST_F(LoginSettings, OverlongSerialIsWrittenCutAndUnreadableOnesAreMissing) {
    ASSERT_TRUE(CUtils::set_client_guid(std::string(300, 'A')));
    std::string serial;
    ASSERT_TRUE(CUtils::get_client_guid(serial));
    EXPECT_EQ(serial, std::string(259, 'A'));
    ASSERT_EQ(platform::registry::setString(Hive::CurrentUser, PRODUCT_KEY, "client_guid", std::string(260, 'B')), 0u);
    // A stored value of 260 characters reads as missing, while the 300-character write above was
    // stored cut to 259.
    EXPECT_FALSE(CUtils::get_client_guid(serial));
}

class BootStart : public LoginSettings {
protected:
    void SetUp() override {
        LoginSettings::SetUp();
        exe_ = env_.appDir() + "/Brindleway.exe";
        // Creates a file at the program's path, since set_boot_start refuses a path that does not
        // exist.
        testsupport::writeFile(exe_, "program");
    }
    std::string runValue() {
        std::string v;
        return platform::registry::getString(Hive::CurrentUser, RUN_KEY, "Brindleway", v) == 0 ? v : "<none>";
    }
    std::string exe_;
};

TEST_F(BootStart, OnTestOff) {
    EXPECT_FALSE(CUtils::is_boot_start(exe_));
    ASSERT_TRUE(CUtils::set_boot_start(exe_, true));
    // The Run value is the quoted path followed by the bootstart argument.
    EXPECT_EQ(runValue(), "\"" + exe_ + "\" bootstart");
    EXPECT_TRUE(CUtils::is_boot_start(exe_));
    // A substring without regard to case also counts, as the folder alone does.
    EXPECT_TRUE(CUtils::is_boot_start(env_.appDir()));
    ASSERT_TRUE(CUtils::set_boot_start(exe_, true)); // replaces, no second value
    EXPECT_EQ(platform::registry::valueNames(Hive::CurrentUser, RUN_KEY).size(), 1u);
    ASSERT_TRUE(CUtils::set_boot_start(exe_, false));
    EXPECT_EQ(runValue(), "<none>");
    EXPECT_FALSE(CUtils::is_boot_start(exe_));
    // Turning off an entry that is already gone is reported as a failure.
    EXPECT_FALSE(CUtils::set_boot_start(exe_, false)) << "deleting a missing value fails";
}

TEST_F(BootStart, MissingProgramTouchesNothing) {
    const std::string missing = env_.appDir() + "/Other.exe";
    // A missing program or an empty path is refused before anything is written.
    EXPECT_FALSE(CUtils::set_boot_start(missing, true));
    EXPECT_EQ(runValue(), "<none>");
    EXPECT_FALSE(CUtils::set_boot_start("", true));
    ASSERT_TRUE(CUtils::set_boot_start(exe_, true));
    EXPECT_FALSE(CUtils::is_boot_start(missing));
    EXPECT_FALSE(CUtils::is_boot_start(""));
    // Turning off for a program that does not exist fails and leaves the existing entry in place.
    EXPECT_FALSE(CUtils::set_boot_start(missing, false));
    EXPECT_NE(runValue(), "<none>");
}

TEST_F(BootStart, ComparisonIgnoresCase) {
    // Another copy's entry whose path differs only in case still names this program.
    ASSERT_EQ(
        platform::registry::setString(Hive::CurrentUser, RUN_KEY, "Brindleway",
                                      "\"" + QString::fromStdString(exe_).toUpper().toStdString() + "\" bootstart"),
        0u);
    // The upper-cased path in the Run value still matches, so the comparison ignores case.
    EXPECT_TRUE(CUtils::is_boot_start(exe_));
}

} // namespace
