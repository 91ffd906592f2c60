#include "app/core/logger.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <dlfcn.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The wall clock as this test process sees it: the real one, shifted by `g_clockShiftSec` (0 but
// in the test that sets the clock back). The logger takes its time through this call.
std::atomic<long> g_clockShiftSec{0};
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
    using Real = int (*)(clockid_t, struct timespec*);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
    int rc = real(clock, ts);
    if (rc == 0 && clock == CLOCK_REALTIME)
        ts->tv_sec += g_clockShiftSec.load();
    return rc;
}

namespace {

// A small class so the place piece can be checked as class methods produce it.
class CProbe {
public:
    void launch() { LOG_INFO(",begin call ", 42); }
    void inLambda() {
        auto f = [] { LOG_ERROR("x"); };
        f();
    }
};

namespace probe {
// A class that does another class's work logs under that class's name.
class WindowWork {
public:
    static constexpr const char* kLogPlaceClass = "CMainFrame";
    void onConnected() { LOG_INFO(" : up"); }
    void inLambda() {
        auto f = [] { LOG_ERROR("y"); };
        f();
    }
};
} // namespace probe

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::destroyInstance(); }
    void TearDown() override { Logger::destroyInstance(); }
    std::string open() {
        path_ = dir_.file("log/sub/Test_20240305.log");
        Logger::instance(path_, true);
        return path_;
    }
    std::string contents() const { return testsupport::readFile(path_); }
    testsupport::TempDir dir_;
    std::string path_;
};

const std::string kStamp = R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}:\d{3})";

TEST_F(LoggerTest, FreeFunctionLineHasNoPlaceAndEndsInCrLf) {
    open();
    LOG_INFO_F("start by model service,");
    std::string text = contents();
    EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + R"(\[INFO\]:start by model service,\r\n)"))) << text;
}

TEST_F(LoggerTest, ClassMethodLineCarriesQualifiedNameAndLine) {
    open();
    CProbe().launch();
    std::string text = contents();
    EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + R"(\[INFO\]:CProbe::launch\d+,begin call 42\r\n)"))) << text;
}

TEST_F(LoggerTest, MessageEndingInCrLfGetsCrCrLf) {
    open();
    LOG_ERROR_F("oops\r\n");
    std::string text = contents();
    // The text's own CR LF becomes CR CR LF, then the line end follows.
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text.substr(text.size() - 9), "oops\r\r\n\r\n");
}

TEST_F(LoggerTest, ValueKinds) {
    open();
    LOG_INFO_F("a", std::string("b"), -7, static_cast<unsigned short>(65535), 4000000000u,
               reinterpret_cast<const void*>(static_cast<uintptr_t>(0xABC)));
    std::string text = contents();
    EXPECT_NE(text.find("ab-7655354000000000" + std::string(2 * sizeof(void*) - 3, '0') + "ABC\r\n"), std::string::npos)
        << text;
}

TEST_F(LoggerTest, LinesBeforeAndAfterTheLoggerAreDropped) {
    LOG_INFO_F("before");
    EXPECT_EQ(Logger::instance(), nullptr) << "an empty path never creates a logger";
    open();
    Logger::destroyInstance();
    LOG_INFO_F("after");
    Logger::destroyInstance(); // a second shut-down is harmless
    EXPECT_EQ(contents(), "");
}

TEST_F(LoggerTest, SecondPathReturnsTheOpenLogger) {
    Logger* first = Logger::instance(open(), true);
    Logger* second = Logger::instance(dir_.file("other.log"), true);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->path(), path_);
}

TEST_F(LoggerTest, AppendKeepsEarlierContent) {
    testsupport::writeFile(dir_.file("keep.log"), "old\r\n");
    path_ = dir_.file("keep.log");
    Logger::instance(path_, true);
    LOG_INFO_F("new");
    EXPECT_EQ(contents().substr(0, 5), "old\r\n");
}

TEST_F(LoggerTest, TheLogAndItsFoldersAreTheOwnersOnly) {
    open();
    LOG_INFO_F("private");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir_.file("log/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    Logger::destroyInstance();
    // A log an older build left readable becomes private when it is opened again.
    ::chmod(path_.c_str(), 0644);
    Logger::instance(path_, true);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, UnopenableFileLosesLinesSilently) {
    testsupport::writeFile(dir_.file("blocker"), "");
    Logger::instance(dir_.file("blocker/x.log"), true); // the folder part is a file
    LOG_INFO_F("lost");
    SUCCEED();
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeOrderedLines) {
    open();
    constexpr int kThreads = 8, kLines = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LOG_INFO_F("thread ", t, " line ", i, " end");
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream in(contents());
    std::string line, last;
    std::regex whole(kStamp + R"(\[INFO\]:thread \d line \d+ end\r)");
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        std::string stamp = line.substr(0, 23);
        ASSERT_GE(stamp, last);
        last = stamp;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, TwoProcessesAppendingKeepEachLineWhole) {
    open();
    constexpr int kLines = 3000;
    const std::string pad(300, 'x');
    auto writeLines = [&](const char* who) {
        for (int i = 0; i < kLines; ++i)
            LOG_INFO_F("process ", who, " line ", i, " ", pad, " end");
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A second program of the same mode and day: its own logger on the same file.
        Logger::destroyInstance();
        Logger::instance(path_, true);
        writeLines("B");
        ::_exit(0);
    }
    writeLines("A");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::istringstream in(contents());
    std::string line;
    std::regex whole(kStamp + R"(\[INFO\]:process [AB] line \d+ x{300} end\r)");
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    EXPECT_EQ(count, 2 * kLines);
}

TEST_F(LoggerTest, ShutDownWhileAnotherThreadWrites) {
    open();
    std::atomic<bool> go{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (go) {
            LOG_INFO_F("busy ", 1, " line");
            ++written;
        }
    });
    // The shutdown meets a writer that is under way.
    EXPECT_TRUE(testsupport::waitFor([&] { return written.load() >= 100; }, std::chrono::seconds(30)));
    Logger::destroyInstance();
    go = false;
    writer.join();
    // Whatever was written stands whole.
    std::istringstream in(contents());
    std::string line;
    while (std::getline(in, line))
        ASSERT_TRUE(std::regex_match(line, std::regex(kStamp + R"(\[INFO\]:busy 1 line\r)"))) << line;
}

struct PlaceCase {
    const char* signature;
    const char* place;
};

TEST(LoggerPlace, DerivedFromTheCompilerSignature) {
    const PlaceCase cases[] = {
        {"int CKPService::launch()", "CKPService::launch"},
        {"static CKPService* CKPService::getInstance()", "CKPService::getInstance"},
        {"CMainFrame::CMainFrame(QWidget*)", "CMainFrame::CMainFrame"},
        {"virtual void CKPClientEvent::OnSessionEvent(int, int, const char*)", "CKPClientEvent::OnSessionEvent"},
        {"std::map<int, std::basic_string<char> > Utils::Network::headers(int) const", "Utils::Network::headers"},
        {"void Foo<T>::bar() [with T = int]", "Foo<T>::bar"},
        {"CKPService::launch()::<lambda()>", "CKPService::launch::<lambda>::operator ()"},
        {"bool X::operator()(int)", "X::operator"},
        // Classes of an anonymous namespace, as g++ and clang spell them.
        {"void {anonymous}::Probe::launch(int, const char*)", "Probe::launch"},
        {"void (anonymous namespace)::Probe::launch(int, const char *)", "Probe::launch"},
        {"{anonymous}::Probe::launch()::<lambda(int)>", "Probe::launch::<lambda>::operator ()"},
        {"auto (anonymous namespace)::Probe::launch()::(anonymous class)::operator()(int) const",
         "Probe::launch::<lambda>::operator ()"},
        {"auto CKPService::launch()::(anonymous class)::operator()() const",
         "CKPService::launch::<lambda>::operator ()"},
        {"void (anonymous namespace)::Probe::tm(T) [T = int]", "Probe::tm"},
    };
    for (const PlaceCase& c : cases)
        EXPECT_EQ(Logger::placeFromSignature(c.signature), c.place) << c.signature;
}

TEST_F(LoggerTest, PlaceClassNamesTheMethodUnderAnotherClass) {
    EXPECT_EQ(Logger::placeFromSignature("void firstgen::FirstGenHost::initSdk()", "CMainFrame"),
              "CMainFrame::initSdk");
    open();
    probe::WindowWork().onConnected();
    probe::WindowWork().inLambda();
    CProbe().launch();
    EXPECT_NE(contents().find("[INFO]:CMainFrame::onConnected"), std::string::npos) << contents();
    EXPECT_NE(contents().find("[ERROR]:CMainFrame::inLambda::<lambda>::operator ()"), std::string::npos) << contents();
    EXPECT_NE(contents().find("[INFO]:CProbe::launch"), std::string::npos) << contents();
    EXPECT_EQ(contents().find("WindowWork"), std::string::npos) << contents();
}

TEST_F(LoggerTest, LambdaInsideMethodKeepsEnclosingName) {
    open();
    CProbe().inLambda();
    EXPECT_NE(contents().find("[ERROR]:CProbe::inLambda::<lambda>::operator ()"), std::string::npos) << contents();
}

// Text from outside stays on its line: line breaks and other control characters of every part
// that is not one of the program's own literal texts are written escaped.
TEST_F(LoggerTest, OutsideTextCannotBreakOrForgeALine) {
    open();
    const std::string forged = "sn\r\n2024.03.05 09:07:02:045[INFO]:forged\x01\t\x1b\x7f\xc3\xa9";
    const std::string escaped = "sn\\r\\n2024.03.05 09:07:02:045[INFO]:forged\\x01\\x09\\x1B\\x7F\xc3\xa9";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", forged.c_str());
    char* pointer = buffer;
    const char* constPointer = buffer;
    LOG_INFO_F("std::string:", forged);
    LOG_INFO_F("QString:", QString::fromStdString(forged));
    LOG_INFO_F("QByteArray:", QByteArray::fromStdString(forged));
    LOG_INFO_F("buffer:", buffer);
    LOG_INFO_F("pointer:", pointer);
    LOG_INFO_F("const pointer:", constPointer);
    LOG_INFO_F("mixed:", 7, ",", forged, ",", 8u);
    // Only a last CR LF of the whole message stays, as a system error text at the end has it.
    LOG_ERROR_F("end:", std::string("denied.\r\n"));
    LOG_ERROR_F("middle:", std::string("denied.\r\n"), "!");
    LOG_ERROR_F("twice:", std::string("a\r\n\r\n"));
    std::istringstream in(contents());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const char* kinds[] = {"std::string", "QString", "QByteArray", "buffer", "pointer", "const pointer"};
    ASSERT_EQ(lines.size(), 12u) << contents();
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(lines[i].substr(30), std::string(kinds[i]) + ":" + escaped + "\r") << lines[i];
    EXPECT_EQ(lines[6].substr(30), "mixed:7," + escaped + ",8\r");
    EXPECT_EQ(lines[7].substr(31), "end:denied.\r\r");
    EXPECT_EQ(lines[8], "\r");
    EXPECT_EQ(lines[9].substr(31), "middle:denied.\\r\\n!\r");
    EXPECT_EQ(lines[10].substr(31), "twice:a\\r\\n\r\r");
    EXPECT_EQ(lines[11], "\r");
}

// Local time is what the stamp shows, also after the clock has been set back.
TEST_F(LoggerTest, StampFollowsTheClockBack) {
    open();
    LOG_INFO_F("before");
    g_clockShiftSec = -2 * 24 * 3600;
    LOG_INFO_F("after");
    g_clockShiftSec = 0;
    std::istringstream in(contents());
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    ASSERT_GE(second.size(), 23u) << contents();
    // Two days back: the later line's stamp is the earlier one, the day differs.
    EXPECT_LT(second.substr(0, 23), first.substr(0, 23)) << contents();
    EXPECT_NE(second.substr(0, 10), first.substr(0, 10)) << contents();
}

} // namespace
