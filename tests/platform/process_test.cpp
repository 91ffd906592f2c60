#include "platform/process.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

struct SplitCase {
    const char* line;
    std::vector<std::string> args;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '[' << c.line << ']';
}

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, FollowsTheWindowsRules) {
    EXPECT_EQ(platform::process::splitCommandLine(GetParam().line), GetParam().args) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandLine,
    ::testing::Values(
        // The whole text is the command line: a lone word is the program name.
        SplitCase{"silence", {"silence"}}, SplitCase{"", {}}, SplitCase{"prog a b", {"prog", "a", "b"}},
        SplitCase{"prog  a\t\tb  ", {"prog", "a", "b"}},
        // The program name: quoted up to the next mark, no escapes; a leading blank gives an empty name.
        SplitCase{R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
        SplitCase{R"("a b"c d)", {"a b", "c", "d"}}, SplitCase{R"(C:\dir\\x.exe a)", {R"(C:\dir\\x.exe)", "a"}},
        SplitCase{" a b", {"", "a", "b"}},
        // Quoted arguments keep their blanks; quotes may sit inside a word.
        SplitCase{R"(p "a b" c)", {"p", "a b", "c"}}, SplitCase{R"(p a"b c"d)", {"p", "ab cd"}},
        SplitCase{R"(p "")", {"p", ""}}, SplitCase{R"(p "unterminated arg)", {"p", "unterminated arg"}},
        // Backslashes: literal unless they precede a mark.
        SplitCase{R"(p a\b c\\d)", {"p", R"(a\b)", R"(c\\d)"}}, SplitCase{R"(p a\"b)", {"p", R"(a"b)"}},
        SplitCase{R"(p a\\"b c")", {"p", R"(a\b c)"}}, SplitCase{R"(p a\\\"b)", {"p", R"(a\"b)"}},
        SplitCase{R"(p "dir\\" next)", {"p", R"(dir\)", "next"}}, SplitCase{R"(p "dir\" next)", {"p", R"(dir" next)"}},
        // Two marks inside a quoted part: one literal mark, the part ends.
        SplitCase{R"(p "a""b")", {"p", R"(a"b)"}}, SplitCase{R"(p "a"" b")", {"p", R"(a")", "b"}},
        SplitCase{R"(p a""b)", {"p", "ab"}}, SplitCase{R"(p a"""b)", {"p", R"(a"b)"}}));

// True while /proc shows the process, a zombie included.
bool processListed(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(SpawnDetached, PassesTheArgumentsAndReapsTheChild) {
    testsupport::TempDir dir;
    const std::string target = dir.file("made by child");
    pid_t pid = -1;
    ASSERT_EQ(platform::process::spawnDetached("/usr/bin/touch", {"touch", target}, &pid), 0u);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return std::ifstream(target).good(); }, std::chrono::seconds(20)));
    // Once reaped, the child leaves no zombie behind.
    EXPECT_TRUE(testsupport::waitFor([&] { return !processListed(pid); }, std::chrono::seconds(20)));
}

TEST(SpawnDetached, ReportsWindowsErrorNumbers) {
    testsupport::TempDir dir;
    EXPECT_EQ(platform::process::spawnDetached(dir.file("missing.exe"), {}), 2u);
    const std::string plain = dir.file("not-executable");
    testsupport::writeFile(plain, "data");
    ::chmod(plain.c_str(), 0644);
    EXPECT_EQ(platform::process::spawnDetached(plain, {}), 5u);
}

} // namespace
