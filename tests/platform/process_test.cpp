#include "platform/process.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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
        SplitCase{R"(p a""b)", {"p", "ab"}}, SplitCase{R"(p a"""b)", {"p", R"(a"b)"}}),
    // The name spells the command line: blank "_", tab "Tab", mark "Q", backslash "Bs", "." "Dot",
    // ":" "Colon", others "x" and hex.
    [](const ::testing::TestParamInfo<SplitCase>& info) {
        std::string name = *info.param.line ? "" : "Empty";
        for (const char* p = info.param.line; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                name += static_cast<char>(c);
            else if (c == ' ')
                name += '_';
            else if (c == '\t')
                name += "Tab";
            else if (c == '"')
                name += 'Q';
            else if (c == '\\')
                name += "Bs";
            else if (c == '.')
                name += "Dot";
            else if (c == ':')
                name += "Colon";
            else
                name += std::string("x") + "0123456789ABCDEF"[c >> 4] + "0123456789ABCDEF"[c & 0xF];
        }
        return name;
    });

// True while /proc shows the process, a zombie included.
bool processListed(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

using platform::process::Command;

// A program started from an open file, as the signed-file start runs it.
struct OpenProgram {
    explicit OpenProgram(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenProgram() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// Starts `command` by its path, or (when `fromDescriptor`) through an open descriptor of the same
// program, and waits for its exit code.
unsigned long runAndWait(Command command, bool fromDescriptor, unsigned long& exitCode) {
    exitCode = 0;
    OpenProgram open(fromDescriptor ? command.program : std::string());
    if (fromDescriptor) {
        command.descriptor = open.fd;
        command.program.clear();
    }
    return platform::process::startAndWait(command, std::chrono::minutes(2), &exitCode);
}

// A descriptor without the close-on-exec flag, at the first free number from 57 up, where no
// program opens one on its own.
class StrayDescriptor {
public:
    StrayDescriptor() {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        number_ = ::fcntl(fd, F_DUPFD, 57);
        ::close(fd);
        current() = number_;
    }
    ~StrayDescriptor() { ::close(number_); }
    int number() const { return number_; }
    // The one the running case made, for the child's check.
    static int& current() {
        static int number = -1;
        return number;
    }

private:
    int number_;
};

// Blocks SIGUSR1 and ignores SIGUSR2 in the starting thread while it lives.
class ChangedSignals {
public:
    ChangedSignals() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &previousMask_);
        previousUsr2_ = ::signal(SIGUSR2, SIG_IGN);
    }
    ~ChangedSignals() {
        ::signal(SIGUSR2, previousUsr2_);
        ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }

private:
    sigset_t previousMask_;
    sighandler_t previousUsr2_;
};

// What a child must find, checked by the child itself through its exit code.
struct ChildCase {
    const char* name;
    // The command the child runs; `folder` is the test's temporary folder.
    std::function<Command(const std::string& folder)> command;
    unsigned long exitCode;
};

void PrintTo(const ChildCase& c, std::ostream* os) {
    *os << c.name;
}

class ChildStart : public ::testing::TestWithParam<std::tuple<ChildCase, bool>> {};

TEST_P(ChildStart, GivesTheChildAFreshStart) {
    const ChildCase& c = std::get<0>(GetParam());
    const bool fromDescriptor = std::get<1>(GetParam());
    testsupport::TempDir dir;
    StrayDescriptor stray;
    ChangedSignals signals;
    unsigned long exitCode = 0;
    ASSERT_EQ(runAndWait(c.command(dir.path()), fromDescriptor, exitCode), 0u) << c.name;
    EXPECT_EQ(exitCode, c.exitCode) << c.name;
}

Command shell(const std::string& script, std::vector<std::string> args = {}) {
    Command c{"/bin/sh", {"sh", "-c", script, "sh"}};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildStart,
    ::testing::Combine(
        ::testing::Values(
            ChildCase{"exit code", [](const std::string&) { return shell("exit 7"); }, 7},
            ChildCase{"arguments as given",
                      [](const std::string&) { return shell(R"([ "$1" = "a b" ] && [ "$2" = '"q"' ])", {"a b", "\"q\""}); },
                      0},
            ChildCase{"killed by a signal", [](const std::string&) { return shell("kill -TERM $$"); }, 128 + SIGTERM},
            ChildCase{"working folder",
                      [](const std::string& folder) {
                          Command c = shell(R"x([ "$(pwd -P)" = "$(cd "$1" && pwd -P)" ])x", {folder});
                          c.folder = folder;
                          return c;
                      },
                      0},
            ChildCase{"own environment",
                      [](const std::string&) {
                          Command c = shell(R"([ "$ONLY" = yes ] && [ -z "${HOME+set}" ])");
                          c.environment = std::vector<std::string>{"ONLY=yes"};
                          return c;
                      },
                      0},
            ChildCase{"descriptor 3 and up not inherited",
                      [](const std::string&) {
                          return shell("[ ! -e /proc/self/fd/" + std::to_string(StrayDescriptor::current()) +
                                       " ]");
                      },
                      0},
            // grep reads its own status: nothing blocked, nothing ignored.
            ChildCase{"no blocked signal",
                      [](const std::string&) {
                          return Command{"/usr/bin/grep", {"grep", "-qE", "^SigBlk:\\s+0+$", "/proc/self/status"}};
                      },
                      0},
            // Signals 1 to 31 are the low 31 bits; the C library keeps its own two real-time signals
            // (32 and 33) ignored in posix_spawn's children, which no program of ours handles.
            ChildCase{"no ignored signal",
                      [](const std::string&) {
                          return Command{"/usr/bin/grep",
                                         {"grep", "-qE", "^SigIgn:\\s+[0-9a-f]{8}[08]0{7}$", "/proc/self/status"}};
                      },
                      0}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ChildCase, bool>>& info) {
        std::string name = std::get<0>(info.param).name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name + (std::get<1>(info.param) ? "_FromDescriptor" : "_FromPath");
    });

// The stray descriptor is really there for the child to find, so the case above proves something.
TEST(ChildStart, StrayDescriptorIsOpenHere) {
    StrayDescriptor stray;
    ASSERT_GE(stray.number(), 57);
    struct stat st {};
    EXPECT_EQ(::fstat(stray.number(), &st), 0);
    EXPECT_EQ(::fcntl(stray.number(), F_GETFD) & FD_CLOEXEC, 0);
}

struct StartErrorCase {
    const char* name;
    // Makes the program in `folder` and gives its path.
    std::function<std::string(const std::string& folder)> program;
    unsigned long error;
};

void PrintTo(const StartErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class StartError : public ::testing::TestWithParam<StartErrorCase> {};

TEST_P(StartError, ReportsWindowsErrorNumbers) {
    testsupport::TempDir dir;
    const std::string program = GetParam().program(dir.path());
    pid_t pid = -1;
    EXPECT_EQ(platform::process::startDetached({program, {}}, &pid), GetParam().error) << GetParam().name;
    EXPECT_EQ(pid, -1) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartError,
    ::testing::Values(StartErrorCase{"missing program", [](const std::string& d) { return d + "/missing.exe"; }, 2},
                      StartErrorCase{"missing folder", [](const std::string& d) { return d + "/gone/x.exe"; }, 2},
                      StartErrorCase{"not executable",
                                     [](const std::string& d) {
                                         const std::string plain = d + "/not-executable";
                                         testsupport::writeFile(plain, "data");
                                         ::chmod(plain.c_str(), 0644);
                                         return plain;
                                     },
                                     5}),
    [](const ::testing::TestParamInfo<StartErrorCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                c = '_';
        return name;
    });

TEST(StartError, MissingWorkingFolderIsAMissingFile) {
    testsupport::TempDir dir;
    Command command{"/bin/true", {}, dir.file("no such folder")};
    pid_t pid = -1;
    EXPECT_EQ(platform::process::start(command, pid), 2u);
}

TEST(StartError, ScriptFromADescriptorIsNotStarted) {
    testsupport::TempDir dir;
    const std::string script = dir.file("script.sh");
    testsupport::writeFile(script, "#!/bin/sh\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    OpenProgram open(script);
    Command command;
    command.descriptor = open.fd;
    EXPECT_EQ(platform::process::startDetached(command), 2u);
}

TEST(StartDetached, PassesTheArgumentsAndReapsTheChild) {
    testsupport::TempDir dir;
    const std::string target = dir.file("made by child");
    pid_t pid = -1;
    ASSERT_EQ(platform::process::startDetached({"/usr/bin/touch", {"touch", target}}, &pid), 0u);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return std::ifstream(target).good(); }, std::chrono::seconds(20)));
    // Once reaped, the child leaves no zombie behind.
    EXPECT_TRUE(testsupport::waitFor([&] { return !processListed(pid); }, std::chrono::seconds(20)));
}

TEST(Wait, TimeOutGivesStillActiveAndTheChildIsReapedLater) {
    pid_t pid = -1;
    ASSERT_EQ(platform::process::start({"/bin/sleep", {"sleep", "600"}}, pid), 0u);
    unsigned long exitCode = 0;
    EXPECT_FALSE(platform::process::wait(pid, std::chrono::milliseconds(0), &exitCode));
    EXPECT_EQ(exitCode, platform::process::kStillActive);
    ASSERT_TRUE(processListed(pid));
    // It ends after the wait gave up on it, and still leaves no zombie.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return !processListed(pid); }, std::chrono::seconds(20)));
}

TEST(Wait, StartAndWaitWithATimeOutGivesStillActive) {
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("pid");
    unsigned long exitCode = 0;
    ASSERT_EQ(
        platform::process::startAndWait(shell(R"(echo $$ > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep 600)", {pidFile}),
                                        std::chrono::milliseconds(0), &exitCode),
        0u);
    EXPECT_EQ(exitCode, platform::process::kStillActive);
    pid_t pid = -1;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::ifstream in(pidFile);
            return static_cast<bool>(in >> pid);
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return !processListed(pid); }, std::chrono::seconds(20)));
}

TEST(Wait, WithoutLimitGivesTheExitCode) {
    pid_t pid = -1;
    ASSERT_EQ(platform::process::start(shell("exit 3"), pid), 0u);
    unsigned long exitCode = 0;
    EXPECT_TRUE(platform::process::wait(pid, platform::process::kWaitForever, &exitCode));
    EXPECT_EQ(exitCode, 3u);
    EXPECT_FALSE(processListed(pid));
}

} // namespace
