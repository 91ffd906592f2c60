#include "platform/private_profile.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace profile = platform::profile;

namespace {

class PrivateProfileTest : public ::testing::Test {
protected:
    std::string ini() const { return dir_.file("configure.ini"); }
    testsupport::TempDir dir_;
};

TEST_F(PrivateProfileTest, MissingFileGivesDefaults) {
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "");
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount", "fallback"), "fallback");
    EXPECT_EQ(profile::getInt(ini(), "LOGIN", "autoLogin", 7), 7);
    EXPECT_FALSE(std::filesystem::exists(ini()));
}

TEST_F(PrivateProfileTest, FirstWriteCreatesAnOwnerOnlyFile) {
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", "13800138000"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readFile(ini()), "[LOGIN]\nAcount=13800138000\n");
    // Rewrites keep the file private, also when its mode was widened in between.
    ::chmod(ini().c_str(), 0644);
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "autoLogin", "1"), 0u);
    ASSERT_EQ(::stat(ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrivateProfileTest, NamesCompareWithoutCase) {
    testsupport::writeFile(ini(), "[login]\nACOUNT=someone@example.com\n");
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "someone@example.com");
    ASSERT_EQ(profile::writeString(ini(), "Login", "acount", "other"), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "other");
    EXPECT_EQ(testsupport::readFile(ini()), "[login]\nACOUNT=other\n");
}

TEST_F(PrivateProfileTest, ReadsAreCutToTheBuffer) {
    const std::string long300(300, 'x');
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", long300), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), std::string(259, 'x'));
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount", "", 10), std::string(9, 'x'));
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "missing", long300), std::string(259, 'x'));
    // The count is in characters, not bytes.
    std::string wide;
    for (int i = 0; i < 300; ++i)
        wide += "\xE4\xB8\xAD"; // one CJK character, three bytes
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", wide), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), wide.substr(0, 259 * 3));
    const std::string exact(259, 'y');
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", exact), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), exact);
}

TEST_F(PrivateProfileTest, IntegersFromTheLeadingDigits) {
    const std::pair<const char*, int> table[] = {{"1", 1},   {"0", 0},  {"2", 2}, {"word", 0}, {"12abc", 12},
                                                 {"-3", -3}, {" 5", 5}, {"", 0},  {"01", 1}};
    for (auto& [text, expected] : table) {
        ASSERT_EQ(profile::writeString(ini(), "LOGIN", "autoLogin", text), 0u);
        EXPECT_EQ(profile::getInt(ini(), "LOGIN", "autoLogin", 42), expected) << '"' << text << '"';
    }
}

TEST_F(PrivateProfileTest, LineBreaksCannotAddKeys) {
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", "name\nrememberPwd=1"), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "name");
    EXPECT_EQ(profile::getInt(ini(), "LOGIN", "rememberPwd", 0), 0);
}

TEST_F(PrivateProfileTest, DeleteKeyRemovesOnlyThatKey) {
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "pwd", "secret"), 0u);
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", "a"), 0u);
    EXPECT_EQ(profile::deleteKey(ini(), "login", "PWD"), 0u);
    EXPECT_EQ(profile::deleteKey(ini(), "LOGIN", "pwd"), 0u);
    EXPECT_EQ(testsupport::readFile(ini()).find("pwd"), std::string::npos);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "a");
}

TEST_F(PrivateProfileTest, WriteIntoAMissingFolderFails) {
    EXPECT_NE(profile::writeString(dir_.file("no/such/folder/configure.ini"), "LOGIN", "Acount", "a"), 0u);
}

} // namespace
