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

// What a read gives for a file as written by hand or by another program.
TEST_F(PrivateProfileTest, ReadsAsTheWindowsCallsDo) {
    const std::string cjk260 = [] {
        std::string s;
        for (int i = 0; i < 260; ++i)
            s += "\xE4\xB8\xAD";
        return s;
    }();
    const struct {
        const char* name;
        std::string file;
        std::string expected; // value of UPDATE/Version, "<default>" when it reads as missing
    } cases[] = {
        {"plain", "[UPDATE]\nVersion=2.0.1.12\n", "2.0.1.12"},
        {"double quotes", "[UPDATE]\nVersion=\"2.0.1.12\"\n", "2.0.1.12"},
        {"single quotes", "[UPDATE]\nVersion='2.0.1.12'\n", "2.0.1.12"},
        {"one pair only", "[UPDATE]\nVersion=\"\"2.0\"\"\n", "\"2.0\""},
        {"quotes that do not match", "[UPDATE]\nVersion=\"2.0'\n", "\"2.0'"},
        {"a lone quote", "[UPDATE]\nVersion=\"\n", "\""},
        {"quotes inside", "[UPDATE]\nVersion=a\"b\"\n", "a\"b\""},
        {"blanks inside quotes stay", "[UPDATE]\nVersion=\" 2.0 \"\n", " 2.0 "},
        {"blanks around", "  [ UPDATE ]  \r\n  Version \t=  2.0.1.12  \r\n", "2.0.1.12"},
        {"first of two keys", "[UPDATE]\nVersion=2.0.1.12\nVersion=2.0.1.10\n", "2.0.1.12"},
        {"first of two keys, other case", "[UPDATE]\nversion=1\nVERSION=2\n", "1"},
        {"first of two sections", "[UPDATE]\nURL=x\n[OTHER]\nVersion=9\n[update]\nVersion=3\n", "<default>"},
        {"key in another section", "[OTHER]\nVersion=9\n", "<default>"},
        {"key before any section", "Version=9\n[UPDATE]\n", "<default>"},
        {"empty value", "[UPDATE]\nVersion=\n", ""},
        {"line without equals", "[UPDATE]\nVersion\n", ""},
        {"comment line", "[UPDATE]\n;Version=9\n", "<default>"},
        {"equals in the value", "[UPDATE]\nVersion=a=b\n", "a=b"},
        {"byte order mark", "\xEF\xBB\xBF[UPDATE]\nVersion=2\n", "2"},
        {"no line end", "[UPDATE]\nVersion=7", "7"},
        {"non-ASCII", "[UPDATE]\nVersion=\xE7\x89\x88\xE6\x9C\xAC\n", "\xE7\x89\x88\xE6\x9C\xAC"},
        {"long, cut to 259 characters", "[UPDATE]\nVersion=" + std::string(300, 'v') + "\n", std::string(259, 'v')},
        {"long non-ASCII, cut by characters", "[UPDATE]\nVersion=" + cjk260 + "\n", cjk260.substr(0, 259 * 3)},
        {"long quoted", "[UPDATE]\nVersion=\"" + std::string(259, 'q') + "\"\n", std::string(259, 'q')},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(ini(), c.file);
        EXPECT_EQ(profile::getString(ini(), "UPDATE", "Version", "<default>"), c.expected) << c.name;
        // One reading answers the same as a read per key.
        EXPECT_EQ(profile::Profile::read(ini()).getString("update", " Version ", "<default>"), c.expected) << c.name;
    }
}

TEST_F(PrivateProfileTest, IntegersOfQuotedAndRepeatedValues) {
    const std::pair<const char*, int> table[] = {{"[LOGIN]\nautoLogin=\"1\"\n", 1},
                                                 {"[LOGIN]\nautoLogin=1\nautoLogin=0\n", 1},
                                                 {"[LOGIN]\n autoLogin = 2 \n", 2},
                                                 {"[LOGIN]\nautoLogin='-4'\n", -4}};
    for (auto& [file, expected] : table) {
        testsupport::writeFile(ini(), file);
        EXPECT_EQ(profile::getInt(ini(), "LOGIN", "autoLogin", 42), expected) << file;
    }
}

TEST_F(PrivateProfileTest, SizeLimitRefusesTheWholeFile) {
    testsupport::writeFile(ini(), "[UPDATE]\nVersion=2\n" + std::string(100, ';') + "\n");
    EXPECT_TRUE(profile::Profile::read(ini(), 200).ok());
    EXPECT_EQ(profile::Profile::read(ini(), 200).getString("UPDATE", "Version"), "2");
    auto refused = profile::Profile::read(ini(), 50);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.getString("UPDATE", "Version", "none"), "none");
    EXPECT_TRUE(profile::Profile::read(dir_.file("missing.ini"), 50).ok()) << "a missing file is an empty one";
}

} // namespace
