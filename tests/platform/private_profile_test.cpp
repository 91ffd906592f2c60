/*
 * Tests the platform profile layer, which reads and writes INI-style files by section and key. The
 * per-key calls getString, getInt, writeString and deleteKey take a file path, and Profile::read
 * loads a whole file once, under an optional size limit, and answers later lookups from it. Every
 * test works on configure.ini inside a fresh TempDir from the fixture. Files are seeded with
 * testsupport::writeFile and checked byte for byte with readFile, so line ends, comments and byte
 * order marks are part of what the tests expect.
 */
#include "platform/private_profile.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace profile = platform::profile;
using namespace std::string_literals;

namespace {

// Fixture: each test gets its own TempDir, so no file carries over between tests; ini() names a
// file that does not exist until a write or writeFile makes it.
class PrivateProfileTest : public ::testing::Test {
protected:
    std::string ini() const { return dir_.file("configure.ini"); }
    testsupport::TempDir dir_;
};

// With no file, reads give the default (empty when none is given), and a read never creates the
// file, as the last check shows.
TEST_F(PrivateProfileTest, MissingFileGivesDefaults) {
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "");
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount", "fallback"), "fallback");
    EXPECT_EQ(profile::getInt(ini(), "LOGIN", "autoLogin", 7), 7);
    EXPECT_FALSE(std::filesystem::exists(ini()));
}

TEST_F(PrivateProfileTest, FirstWriteCreatesAnOwnerOnlyFile) {
    // writeString gives 0 on success and a nonzero code on failure. A new file gets the header,
    // then the key, with CR LF line ends.
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", "13800138000"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readFile(ini()), "[LOGIN]\r\nAcount=13800138000\r\n");
    // Rewrites keep the file private, also when its mode was widened in between.
    ::chmod(ini().c_str(), 0644);
    // The mode was widened to 0644 just before this write, yet it must come back as 0600, so each
    // write sets the mode itself rather than relying on how the file was first created.
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "autoLogin", "1"), 0u);
    ASSERT_EQ(::stat(ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrivateProfileTest, NamesCompareWithoutCase) {
    // The seeded file spells the names in other cases and uses LF ends. The write below replaces
    // the value in place and keeps the file's own spelling and line ends.
    testsupport::writeFile(ini(), "[login]\nACOUNT=someone@example.com\n");
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "someone@example.com");
    ASSERT_EQ(profile::writeString(ini(), "Login", "acount", "other"), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "other");
    EXPECT_EQ(testsupport::readFile(ini()), "[login]\nACOUNT=other\n");
}

TEST_F(PrivateProfileTest, ReadsAreCutToTheBuffer) {
    const std::string long300(300, 'x');
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", long300), 0u);
    // The default buffer gives 259 of the 300 characters, and a size of 10 gives 9, so a size n
    // yields at most n-1 characters. A default that is too long is cut the same way.
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), std::string(259, 'x'));
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount", "", 10), std::string(9, 'x'));
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "missing", long300), std::string(259, 'x'));
    // The count is in characters, not bytes.
    std::string wide;
    for (int i = 0; i < 300; ++i)
        wide += "\xE4\xB8\xAD"; // one CJK character, three bytes
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", wide), 0u);
    // 300 three-byte characters cut to 259 characters is 777 bytes, so the cut never splits a
    // character.
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), wide.substr(0, 259 * 3));
    const std::string exact(259, 'y');
    // Exactly 259 characters fits and comes back whole, which is the edge of the cut.
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", exact), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), exact);
}

TEST_F(PrivateProfileTest, IntegersFromTheLeadingDigits) {
    // Only the leading digits count, after an optional blank and minus sign. "word" and "" give 0,
    // not the default 42, because the key exists even though it has no digits.
    const std::pair<const char*, int> table[] = {{"1", 1},   {"0", 0},  {"2", 2}, {"word", 0}, {"12abc", 12},
                                                 {"-3", -3}, {" 5", 5}, {"", 0},  {"01", 1}};
    for (auto& [text, expected] : table) {
        ASSERT_EQ(profile::writeString(ini(), "LOGIN", "autoLogin", text), 0u);
        EXPECT_EQ(profile::getInt(ini(), "LOGIN", "autoLogin", 42), expected) << '"' << text << '"';
    }
}

TEST_F(PrivateProfileTest, LineBreaksCannotAddKeys) {
    // The value ends at the line break, so "rememberPwd=1" never becomes a key of its own: Acount
    // reads "name" and rememberPwd reads its default.
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", "name\nrememberPwd=1"), 0u);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "name");
    EXPECT_EQ(profile::getInt(ini(), "LOGIN", "rememberPwd", 0), 0);
}

TEST_F(PrivateProfileTest, DeleteKeyRemovesOnlyThatKey) {
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "pwd", "secret"), 0u);
    ASSERT_EQ(profile::writeString(ini(), "LOGIN", "Acount", "a"), 0u);
    // The first delete finds pwd regardless of case. The second finds nothing and still returns 0,
    // and Acount is left untouched.
    EXPECT_EQ(profile::deleteKey(ini(), "login", "PWD"), 0u);
    EXPECT_EQ(profile::deleteKey(ini(), "LOGIN", "pwd"), 0u);
    EXPECT_EQ(testsupport::readFile(ini()).find("pwd"), std::string::npos);
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount"), "a");
}

TEST_F(PrivateProfileTest, WriteIntoAMissingFolderFails) {
    // A write into a folder that does not exist fails with a nonzero code.
    EXPECT_NE(profile::writeString(dir_.file("no/such/folder/configure.ini"), "LOGIN", "Acount", "a"), 0u);
}

// What a read gives for a file as written by hand or by another program.
TEST_F(PrivateProfileTest, ReadsAsTheWindowsCallsDo) {
    // 260 characters of three bytes each, one more than a read keeps, for the cut-by-characters
    // case below.
    const std::string cjk260 = [] {
        std::string s;
        for (int i = 0; i < 260; ++i)
            s += "\xE4\xB8\xAD";
        return s;
    }();
    // Rules shown by the table: one outer pair of matching double or single quotes is stripped,
    // and only once; blanks around names and values are trimmed, but blanks inside quotes stay;
    // the first matching key in the first matching section wins; lines before any section, comment
    // lines and lines without "=" are no keys.
    const struct {
        const char* name;
        std::string file;
        // Reads pass "<default>" as the default, so a value read as missing shows up as that text.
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
        {"line without equals is no key", "[UPDATE]\nVersion\n", "<default>"},
        {"lone CR line ends", "[UPDATE]\rVersion=2.0.1.12\r", "2.0.1.12"},
        {"mixed line ends", "[OTHER]\rx=1\r\n[UPDATE]\nVersion=5\r", "5"},
        {"NUL in an earlier line", std::string("[UPDATE]\n\0junk\nVersion=3\n", 25), "3"},
        {"comment line", "[UPDATE]\n;Version=9\n", "<default>"},
        {"equals in the value", "[UPDATE]\nVersion=a=b\n", "a=b"},
        {"byte order mark", "\xEF\xBB\xBF[UPDATE]\nVersion=2\n", "2"},
        {"no line end", "[UPDATE]\nVersion=7", "7"},
        {"non-ASCII", "[UPDATE]\nVersion=\xE7\x89\x88\xE6\x9C\xAC\n", "\xE7\x89\x88\xE6\x9C\xAC"},
        {"long, cut to 259 characters", "[UPDATE]\nVersion=" + std::string(300, 'v') + "\n", std::string(259, 'v')},
        {"long non-ASCII, cut by characters", "[UPDATE]\nVersion=" + cjk260 + "\n", cjk260.substr(0, 259 * 3)},
        {"long quoted", "[UPDATE]\nVersion=\"" + std::string(259, 'q') + "\"\n", std::string(259, 'q')},
    };
    // Each case overwrites the same file, so no case sees what another one wrote.
    for (const auto& c : cases) {
        testsupport::writeFile(ini(), c.file);
        // The second check below asks Profile::read with a lowercase section and a key padded with
        // blanks. Both reads must agree, so lookups trim names and ignore case.
        EXPECT_EQ(profile::getString(ini(), "UPDATE", "Version", "<default>"), c.expected) << c.name;
        // One reading answers the same as a read per key.
        EXPECT_EQ(profile::Profile::read(ini()).getString("update", " Version ", "<default>"), c.expected) << c.name;
    }
}

TEST_F(PrivateProfileTest, IntegersOfQuotedAndRepeatedValues) {
    // Integers go through the same quote stripping and first-key rule: "\"1\"" gives 1, the first
    // of the repeated keys gives 1, and '-4' gives -4.
    const std::pair<const char*, int> table[] = {{"[LOGIN]\nautoLogin=\"1\"\n", 1},
                                                 {"[LOGIN]\nautoLogin=1\nautoLogin=0\n", 1},
                                                 {"[LOGIN]\n autoLogin = 2 \n", 2},
                                                 {"[LOGIN]\nautoLogin='-4'\n", -4}};
    for (auto& [file, expected] : table) {
        testsupport::writeFile(ini(), file);
        EXPECT_EQ(profile::getInt(ini(), "LOGIN", "autoLogin", 42), expected) << file;
    }
}

TEST_F(PrivateProfileTest, ATrailingBlankOfTheDefaultIsDropped) {
    // Trailing blanks of the default are dropped, leading ones are kept.
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount", "fallback  "), "fallback");
    EXPECT_EQ(profile::getString(ini(), "LOGIN", "Acount", "  fallback"), "  fallback");
}

// A write changes the one entry a read finds (or adds one) and leaves every other byte as it was.
TEST_F(PrivateProfileTest, WritesChangeOnlyTheirEntry) {
    // Each case gives the bytes before and after one write or delete; "<missing>" means no file,
    // and a null value means delete.
    const struct {
        const char* name;
        std::string before; // "<missing>" for no file
        const char* section;
        const char* key;
        const char* value; // null: delete the key
        std::string after;
    } cases[] = {
        {"new file", "<missing>", "LOGIN", "Acount", "a", "[LOGIN]\r\nAcount=a\r\n"},
        {"value replaced", "[LOGIN]\r\nAcount=a\r\nautoLogin=1\r\n", "LOGIN", "Acount", "b",
         "[LOGIN]\r\nAcount=b\r\nautoLogin=1\r\n"},
        {"LF lines stay, the new one is CR LF", "[LOGIN]\nAcount=a\n", "LOGIN", "autoLogin", "1",
         "[LOGIN]\nAcount=a\nautoLogin=1\r\n"},
        {"comments stay", "; mine\r\n[LOGIN]\r\n; the account\r\nAcount=a\r\n; end\r\n", "LOGIN", "Acount", "b",
         "; mine\r\n[LOGIN]\r\n; the account\r\nAcount=b\r\n; end\r\n"},
        {"text before the first section stays", "by hand\r\n[LOGIN]\r\nAcount=a\r\n", "LOGIN", "Acount", "b",
         "by hand\r\n[LOGIN]\r\nAcount=b\r\n"},
        {"a line without = stays", "[LOGIN]\r\nnote\r\nAcount=a\r\n", "LOGIN", "Acount", "b",
         "[LOGIN]\r\nnote\r\nAcount=b\r\n"},
        {"byte order mark stays", "\xEF\xBB\xBF[LOGIN]\r\nAcount=a\r\n", "LOGIN", "Acount", "b",
         "\xEF\xBB\xBF[LOGIN]\r\nAcount=b\r\n"},
        {"bytes after a NUL stay", "[LOGIN]\r\nAcount=a\r\n\0tail\r\n"s, "LOGIN", "Acount", "b",
         "[LOGIN]\r\nAcount=b\r\n\0tail\r\n"s},
        {"the first of two equal keys", "[LOGIN]\r\nautoLogin=1\r\nautoLogin=0\r\n", "LOGIN", "autoLogin", "0",
         "[LOGIN]\r\nautoLogin=0\r\nautoLogin=0\r\n"},
        {"the first of two sections", "[LOGIN]\r\nAcount=a\r\n[LOGIN]\r\nautoLogin=1\r\n", "LOGIN", "autoLogin", "0",
         "[LOGIN]\r\nAcount=a\r\nautoLogin=0\r\n[LOGIN]\r\nautoLogin=1\r\n"},
        {"new key before the blank lines after its section", "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n", "A", "z", "3",
         "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
        {"new section at the end", "[A]\r\nx=1\r\n", "NEW", "k", "v", "[A]\r\nx=1\r\n[NEW]\r\nk=v\r\n"},
        {"new section after a last line without a break", "[A]\r\nx=1", "NEW", "k", "v",
         "[A]\r\nx=1\r\n[NEW]\r\nk=v\r\n"},
        {"new key after a last line without a break", "[A]\r\nx=1", "A", "z", "3", "[A]\r\nx=1\r\nz=3\r\n"},
        {"new key into a bare header", "[A]", "A", "z", "3", "[A]\r\nz=3\r\n"},
        {"blanks and quotes of the old value go", "[A]\r\n  x =  \"old\"  \r\n", "A", "x", "new",
         "[A]\r\n  x =new\r\n"},
        {"lone CR line ends", "[UPDATE]\rVersion=2.0.1.12\r", "UPDATE", "URL", "u",
         "[UPDATE]\rVersion=2.0.1.12\rURL=u\r\n"},
        {"names without case", "[login]\r\nACOUNT=a\r\n", "LOGIN", "Acount", "b", "[login]\r\nACOUNT=b\r\n"},
        {"a line break ends the value", "<missing>", "LOGIN", "Acount", "a\r\nautoLogin=1", "[LOGIN]\r\nAcount=a\r\n"},
        {"a comment is no key", "[A]\r\n;x=1\r\n", "A", "x", "2", "[A]\r\n;x=1\r\nx=2\r\n"},
        {"a key before any section is none of its keys", "x=1\r\n[A]\r\n", "A", "x", "2", "x=1\r\n[A]\r\nx=2\r\n"},
        {"delete: only the key's line goes", "[A]\r\n; about x\r\nx=1\r\ny=2\r\n", "A", "x", nullptr,
         "[A]\r\n; about x\r\ny=2\r\n"},
        {"delete: the last key leaves the header", "[App]\r\nk=v\r\n", "App", "k", nullptr, "[App]\r\n"},
        {"delete: a last line without a break", "[A]\r\nx=1", "A", "x", nullptr, "[A]\r\n"},
        {"delete: the first of two equal keys", "[A]\r\nx=1\r\nx=2\r\n", "A", "x", nullptr, "[A]\r\nx=2\r\n"},
        {"delete: a missing key changes nothing", "[A]\n;x=1\ny=2", "A", "x", nullptr, "[A]\n;x=1\ny=2"},
        // A delete walks every section of the name, where a read or a write sees the first one only.
        {"delete: a key in the second of two sections", "[LOGIN]\r\nAcount=a\r\n[X]\r\nq=1\r\n[LOGIN]\r\npwd=p\r\n",
         "LOGIN", "pwd", nullptr, "[LOGIN]\r\nAcount=a\r\n[X]\r\nq=1\r\n[LOGIN]\r\n"},
        {"delete: the second section is named in another case", "[LOGIN]\r\n[X]\r\n[ login ]\r\nPWD=p\r\nb=2\r\n",
         "LOGIN", "pwd", nullptr, "[LOGIN]\r\n[X]\r\n[ login ]\r\nb=2\r\n"},
        {"delete: a key in the third of three sections", "[A]\r\n[A]\r\ny=1\r\n[A]\r\nx=3\r\n", "A", "x", nullptr,
         "[A]\r\n[A]\r\ny=1\r\n[A]\r\n"},
        {"delete: in both sections, the first one's goes", "[A]\r\nx=1\r\n[A]\r\nx=2\r\n", "A", "x", nullptr,
         "[A]\r\n[A]\r\nx=2\r\n"},
        {"delete: twice in the second section, the first goes", "[A]\r\n[A]\r\nx=2\r\nx=3\r\n", "A", "x", nullptr,
         "[A]\r\n[A]\r\nx=3\r\n"},
        {"delete: the key of another section between stays", "[A]\r\n[B]\r\nx=1\r\n[A]\r\n", "A", "x", nullptr,
         "[A]\r\n[B]\r\nx=1\r\n[A]\r\n"},
        {"delete: a key before any section stays", "x=1\r\n[A]\r\n", "A", "x", nullptr, "x=1\r\n[A]\r\n"},
        {"delete: a missing file becomes an empty one", "<missing>", "A", "x", nullptr, ""},
    };
    // The file is removed first so that a "<missing>" case really starts without a file.
    for (const auto& c : cases) {
        std::filesystem::remove(ini());
        if (c.before != "<missing>")
            testsupport::writeFile(ini(), c.before);
        // A null value picks deleteKey, otherwise writeString; both must return 0 in every case.
        const unsigned long rc = c.value ? profile::writeString(ini(), c.section, c.key, c.value)
                                         : profile::deleteKey(ini(), c.section, c.key);
        EXPECT_EQ(rc, 0u) << c.name;
        EXPECT_EQ(testsupport::readFile(ini()), c.after) << c.name;
        // What was written is what a read then finds.
        if (c.value) {
            const std::string value = c.value;
            // A value is cut at its first line break, so it reads back up to the first CR:
            // "a\r\nautoLogin=1" reads as "a".
            EXPECT_EQ(profile::getString(ini(), c.section, c.key, "<default>"), value.substr(0, value.find('\r')))
                << c.name;
        }
    }
}

TEST_F(PrivateProfileTest, AFileThatCannotBeReadIsNotReplaced) {
    // A folder stands where the file should be, so the old contents cannot be read. Writes and
    // deletes must then fail with nonzero and leave the folder as it was.
    std::filesystem::create_directory(ini()); // a folder where the file should be
    EXPECT_NE(profile::writeString(ini(), "LOGIN", "Acount", "a"), 0u);
    EXPECT_NE(profile::deleteKey(ini(), "LOGIN", "Acount"), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(ini()));
}

TEST_F(PrivateProfileTest, SizeLimitRefusesTheWholeFile) {
    // The file is 120 bytes (9 for the header, 10 for the key line, 101 for the comment line), so
    // a limit of 200 accepts it and a limit of 50 refuses it.
    testsupport::writeFile(ini(), "[UPDATE]\nVersion=2\n" + std::string(100, ';') + "\n");
    EXPECT_TRUE(profile::Profile::read(ini(), 200).ok());
    EXPECT_EQ(profile::Profile::read(ini(), 200).getString("UPDATE", "Version"), "2");
    // A refused file is refused as a whole: ok() is false and every lookup gives its default, even
    // for the key in the file's first bytes.
    auto refused = profile::Profile::read(ini(), 50);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.getString("UPDATE", "Version", "none"), "none");
    // A missing file reads as empty and is ok under any limit.
    EXPECT_TRUE(profile::Profile::read(dir_.file("missing.ini"), 50).ok()) << "a missing file is an empty one";
}

} // namespace
