#include "app/core/logger.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The clocks as this test process sees them: the wall clock shifted by `g_clockShiftSec` (0 but in
// the test that sets the clock back), and the monotonic one stopped at `g_monotonicStoppedSec`
// while that is not negative (the tests of periods move it on by hand, so that a busy machine
// cannot end a period for them). The logger takes its time through this call.
std::atomic<long> g_clockShiftSec{0};
std::atomic<long> g_monotonicStoppedSec{-1};
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
    using Real = int (*)(clockid_t, struct timespec*);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
    int rc = real(clock, ts);
    if (rc == 0 && clock == CLOCK_REALTIME)
        ts->tv_sec += g_clockShiftSec.load();
    if (rc == 0 && clock == CLOCK_MONOTONIC && g_monotonicStoppedSec.load() >= 0) {
        ts->tv_sec = g_monotonicStoppedSec.load();
        ts->tv_nsec = 0;
    }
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

// Literal texts " line0000:" to " line3999:", each the mark of a statement of its own: tests that
// write many lines spread them over statements, as a program does, so that none is left out.
constexpr size_t kStatements = 4000;
using StatementText = char[11];
const StatementText& statement(size_t i) {
    static StatementText texts[kStatements];
    static const bool filled = [] {
        for (size_t k = 0; k < kStatements; ++k)
            std::snprintf(texts[k], sizeof(StatementText), " line%04zu:", k);
        return true;
    }();
    (void)filled;
    return texts[i % kStatements];
}
// The text of the statement for the n-th line of a run, kLinesPerPeriod lines to each.
const StatementText& spread(size_t n) {
    return statement(n / Logger::kLinesPerPeriod);
}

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
                LOG_INFO_F("thread ", t, spread(t * kLines + i), i, " end");
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream in(contents());
    std::string line, last;
    std::regex whole(kStamp + R"(\[INFO\]:thread \d line\d{4}:\d+ end\r)");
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
            LOG_INFO_F("process ", who, spread(i), i, " ", pad, " end");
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
    std::regex whole(kStamp + R"(\[INFO\]:process [AB] line\d{4}:\d+ x{300} end\r)");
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
    // Whatever was written stands whole, the count of the lines left out at the end too.
    std::istringstream in(contents());
    std::string line;
    const std::regex whole(kStamp + R"(\[INFO\]:busy (1 line|\(\d+ more lines like this left out\))\r)");
    while (std::getline(in, line))
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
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

// Stops the monotonic clock for its life; advance() moves it on.
class StoppedMonotonicClock {
public:
    StoppedMonotonicClock() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        g_monotonicStoppedSec = ts.tv_sec;
    }
    ~StoppedMonotonicClock() { g_monotonicStoppedSec = -1; }
    void advance(long sec) { g_monotonicStoppedSec += sec; }
};

namespace limits {

// Stand-ins for the statements a peer can make the program repeat.
class CFlood {
public:
    void received(const std::string& text) { LOG_INFO(",return json context : ", text); }
    void refused(const std::string& sn) {
        LOG_ERROR(",invalid control request,local sn:", "OWN", ",request parse sn is :", sn);
    }
    void sent(int bytes) { LOG_INFO(",sendByte : ", bytes, ",packtype : ", 20219813); }
};

} // namespace limits

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.find(what) != std::string::npos;
    return n;
}

// The count a "(N more lines like this left out)" line gives, -1 when the line is none.
long long leftOutCount(const std::string& line) {
    static const std::regex count(R"(\((\d+) more lines like this left out\)\r$)");
    std::smatch m;
    return std::regex_search(line, m, count) ? std::stoll(m[1]) : -1;
}

// A statement is the same whatever its values: past the limit in one period its lines are counted,
// and one line tells how many, in the line format, with the statement's place and first text.
// Statements interleaved as a flood sends them are counted each on its own.
TEST_F(LoggerTest, ALineAgainAndAgainIsWrittenUpToTheLimitThenCounted) {
    StoppedMonotonicClock clock;
    struct Case {
        const char* what;
        int rounds;
        bool varyValues;
    };
    const Case cases[] = {
        {"up to the limit", static_cast<int>(Logger::kLinesPerPeriod), false},
        {"past it, the same values", 5000, false},
        {"past it, other values each time", 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logger::destroyInstance();
        ::unlink(dir_.file("log/sub/Test_20240305.log").c_str());
        open();
        limits::CFlood flood;
        for (int i = 0; i < c.rounds; ++i) {
            const std::string v = c.varyValues ? std::to_string(i) : std::string("{\"cmd\":1}");
            flood.received(v);
            flood.refused("sn" + v);
            flood.sent(c.varyValues ? i : 78);
        }
        Logger::destroyInstance();
        const std::vector<std::string> lines = linesOf(contents());
        const long long limit = Logger::kLinesPerPeriod;
        const long long past = c.rounds > limit ? c.rounds - limit : 0;
        ASSERT_EQ(lines.size(), static_cast<size_t>(3 * (std::min<long long>(c.rounds, limit) + (past > 0))))
            << contents().substr(0, 3000);
        const struct {
            const char* place;
            const char* level;
            const char* text;
        } statements[] = {{"limits::CFlood::received", "[INFO]:", ",return json context : "},
                          {"limits::CFlood::refused", "[ERROR]:", ",invalid control request,local sn:"},
                          {"limits::CFlood::sent", "[INFO]:", ",sendByte : "}};
        for (const auto& st : statements) {
            SCOPED_TRACE(st.place);
            std::vector<std::string> mine;
            for (const std::string& l : lines)
                if (l.find(st.place) != std::string::npos)
                    mine.push_back(l);
            ASSERT_EQ(mine.size(), static_cast<size_t>(std::min<long long>(c.rounds, limit) + (past > 0)));
            // The first lines are the statement's own, whole.
            for (long long i = 0; i < std::min<long long>(c.rounds, limit); ++i) {
                EXPECT_EQ(leftOutCount(mine[i]), -1) << mine[i];
                EXPECT_NE(mine[i].find(std::string(st.level) + st.place), std::string::npos) << mine[i];
            }
            if (past > 0) {
                const std::string& last = mine.back();
                EXPECT_EQ(leftOutCount(last), past) << last;
                EXPECT_TRUE(std::regex_match(last, std::regex(kStamp + R"(\[(INFO|ERROR)\]:)" + st.place +
                                                              R"(\d+,.*\(\d+ more lines like this left out\)\r)")))
                    << last;
                EXPECT_EQ(last.substr(23, std::strlen(st.level)), st.level) << last;
                EXPECT_NE(last.find(std::string(st.text) + "("), std::string::npos) << last;
            }
        }
        // The first line stands with its values as they were sent.
        const std::string firstValue = c.varyValues ? "0" : "{\"cmd\":1}";
        EXPECT_EQ(lines[0].substr(lines[0].find(",return")), ",return json context : " + firstValue + "\r");
    }
}

// Once a period is over, what was left out is told before the next line, of the statement itself
// or of any other, and the statement is written again from its first line on.
TEST_F(LoggerTest, AfterThePeriodTheCountComesAndLinesAreWrittenAgain) {
    StoppedMonotonicClock clock;
    open();
    limits::CFlood flood;
    const long long limit = Logger::kLinesPerPeriod;
    struct Step {
        const char* what;
        bool sameStatement;
    };
    const Step steps[] = {{"the statement itself", true}, {"another statement", false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t before = linesOf(contents()).size();
        for (long long i = 0; i < limit + 7; ++i)
            flood.received("again");
        EXPECT_EQ(linesOf(contents()).size() - before, static_cast<size_t>(limit));
        // An hour on: every period is over.
        clock.advance(3600);
        if (step.sameStatement)
            flood.received("after");
        else
            flood.sent(1);
        const std::vector<std::string> lines = linesOf(contents());
        ASSERT_EQ(lines.size() - before, static_cast<size_t>(limit + 2));
        EXPECT_EQ(leftOutCount(lines[lines.size() - 2]), 7) << lines[lines.size() - 2];
        EXPECT_NE(lines[lines.size() - 2].find("[INFO]:limits::CFlood::received"), std::string::npos);
        EXPECT_NE(lines.back().find(step.sameStatement ? ",return json context : after" : ",sendByte : 1"),
                  std::string::npos)
            << lines.back();
        // The statement's period starts anew with its first line.
        clock.advance(3600);
    }
    Logger::destroyInstance();
    EXPECT_EQ(countOf(linesOf(contents()), "more lines like this left out"), 2u) << "a count was told twice";
}

// Threads that repeat one statement at once: each line stands whole, and the lines written and
// the counts add up to every line logged.
TEST_F(LoggerTest, ConcurrentRepeatsAreCountedExactly) {
    StoppedMonotonicClock clock;
    open();
    constexpr int kThreads = 8, kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            limits::CFlood flood;
            for (int i = 0; i < kLines; ++i)
                flood.sent(i);
        });
    }
    for (auto& th : threads)
        th.join();
    Logger::destroyInstance();
    const std::regex whole(
        kStamp +
        R"(\[INFO\]:limits::CFlood::sent\d+,sendByte : (\d+,packtype : 20219813|\(\d+ more lines like this left out\))\r)");
    long long total = 0;
    for (const std::string& line : linesOf(contents())) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        const long long n = leftOutCount(line);
        total += n < 0 ? 1 : n;
    }
    EXPECT_EQ(total, static_cast<long long>(kThreads) * kLines);
}

// Text from outside is cut at the bound, between characters, and the line goes on with the
// program's own texts; the program's own texts are never cut.
TEST_F(LoggerTest, OutsideTextIsCutAtTheBound) {
    open();
    const size_t bound = LogText::kOutsidePartLimit;
    struct Case {
        std::string what;
        std::string text;
        std::string kept; // what stands for the text in the line
    };
    const auto cut = [](const std::string& text, size_t kept) {
        return text.substr(0, kept) + "...(" + std::to_string(text.size() - kept) + " more bytes)";
    };
    std::vector<Case> cases = {
        {"at the bound", std::string(bound, 'a'), std::string(bound, 'a')},
        {"one past", std::string(bound + 1, 'b'), std::string(bound, 'b') + "...(1 more bytes)"},
        {"far past", std::string(1 << 20, 'c'),
         std::string(bound, 'c') + "...(" + std::to_string((1 << 20) - bound) + " more bytes)"},
        {"escaped bytes count as written", std::string(bound, '\x01'),
         [&] {
             std::string s;
             for (size_t i = 0; i < bound / 4; ++i)
                 s += "\\x01";
             return s + "...(" + std::to_string(bound - bound / 4) + " more bytes)";
         }()},
    };
    // Valid characters of two, three and four bytes, the first of them at each offset: the character
    // the bound falls inside goes whole, and what stays ends at the last character boundary.
    for (const std::string ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (size_t offset = 0; offset < ch.size(); ++offset) {
            std::string text(offset, 'v');
            while (text.size() < bound + 10)
                text += ch;
            const size_t kept = offset + (bound - offset) / ch.size() * ch.size();
            cases.push_back({std::to_string(ch.size()) + "-byte characters from offset " + std::to_string(offset), text,
                             cut(text, kept)});
        }
    }
    const std::string euro = "\xe2\x82\xac";
    // An escaped byte (four in the file) before a character the bound falls inside.
    std::string escaped = std::string(bound - 5, 'e') + "\x01" + euro;
    cases.push_back({"escape before a cut character", escaped,
                     std::string(bound - 5, 'e') + "\\x01...(" + std::to_string(euro.size()) + " more bytes)"});
    // A character that starts right at the bound is left out whole.
    cases.push_back(
        {"character at the bound", std::string(bound, 'f') + euro, cut(std::string(bound, 'f') + euro, bound)});
    // No character: only continuation bytes, or more of them than a character has, or after a
    // plain byte. The cut stays at the bound.
    cases.push_back(
        {"only continuation bytes", std::string(bound + 10, '\x80'), cut(std::string(bound + 10, '\x80'), bound)});
    cases.push_back(
        {"1 MiB of continuation bytes", std::string(1 << 20, '\x80'), cut(std::string(1 << 20, '\x80'), bound)});
    const std::string lead3Back = std::string(bound - 4, 'g') + "\xf0" + std::string(10, '\x80');
    cases.push_back({"lead byte three continuation bytes back", lead3Back, cut(lead3Back, bound - 4)});
    const std::string lead4Back = std::string(bound - 5, 'h') + "\xf0" + std::string(10, '\x80');
    cases.push_back({"lead byte four continuation bytes back", lead4Back, cut(lead4Back, bound)});
    const std::string afterPlain = std::string(bound - 2, 'i') + std::string(10, '\x80');
    cases.push_back({"continuation bytes after a plain byte", afterPlain, cut(afterPlain, bound)});
    const std::string lone = std::string(bound - 1, 'j') + "\xe2" + "k" + std::string(10, 'l');
    cases.push_back({"a lone lead byte before the bound", lone, cut(lone, bound)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = contents().size();
        LOG_INFO_F("in:", c.text, ",len : ", static_cast<unsigned long>(c.text.size()), ",sn:", std::string("SN"));
        const std::string line = contents().substr(before);
        EXPECT_EQ(line.substr(30), "in:" + c.kept + ",len : " + std::to_string(c.text.size()) + ",sn:SN\r\n")
            << line.substr(0, 200);
        // Of the text, at most the bound stands in the line, whatever it holds.
        const std::string tail = ",len : " + std::to_string(c.text.size()) + ",sn:SN\r\n";
        const std::string more = "...(" + std::to_string(c.text.size()) + " more bytes)";
        EXPECT_LE(line.size(), 30 + std::strlen("in:") + bound + more.size() + tail.size()) << line.size();
    }
    // A literal text of the program longer than the bound stands whole.
#define BW_X64 "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
#define BW_X320 BW_X64 BW_X64 BW_X64 BW_X64 BW_X64
    const size_t before = contents().size();
    LOG_INFO_F("own:" BW_X320 BW_X320 BW_X320 BW_X320);
    EXPECT_EQ(contents().substr(before + 30), "own:" + std::string(1280, 'x') + "\r\n");
#undef BW_X320
#undef BW_X64
}

} // namespace
