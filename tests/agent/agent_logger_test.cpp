/*
 * Tests the agent's flogger: the layout of each record, the level names, which levels a config.ini
 * mask lets through, the values read from the [LOGGER] section, the cut of long messages, and
 * whole lines under concurrent writers. Most tests go through CapturedLogger, which points the
 * logger at a temporary file and reads back everything written to it. The parameterised mask suite
 * writes one config.ini per case into a fresh temporary directory and names each case after that
 * file's contents.
 */
#include "agent/agent_logger.h"

#include "tests/support/test_env.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <vector>

namespace {

// A logger writing into a temporary file instead of the standard output stream.
class CapturedLogger {
public:
    // configure runs before the output is redirected, and only when a path is given; an empty path
    // skips configure entirely, so the logger keeps whatever its constructor set.
    explicit CapturedLogger(const std::string& ini = std::string()) : file_(std::tmpfile()) {
        if (!ini.empty())
            logger_.configure(ini);
        logger_.setOutputForTest(file_);
    }
    // A file from std::tmpfile is removed by the C library when it is closed, so nothing is left
    // on disk after the test.
    ~CapturedLogger() { std::fclose(file_); }
    flogger& logger() { return logger_; }
    // Flushes first so that buffered writes reach the file, then rewinds and reads the whole file
    // in 4096-byte chunks; each call starts again from the beginning, so it can be called more
    // than once.
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    flogger logger_;
    FILE* file_;
};

// The record must be the entire file: the thread id in brackets, a tab, the date and time with
// milliseconds, a tab, the padded level name, a tab, the formatted message and a CR LF. The
// bracketed id is compared with gettid of the calling thread.
TEST(AgentLogger, LineFormat) {
    CapturedLogger log;
    // The file, function and line arguments must not appear in the output, since the regex has to
    // match the whole text.
    EXPECT_TRUE(log.logger().log(kLogInfo, "InstallDriver", "f", 1, "value %d and %s", 42, "text"));
    std::regex line(R"(^\[(\d+)\]\t\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t- Info  -\tvalue 42 and text\r\n$)");
    std::smatch m;
    std::string text = log.text();
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(std::stol(m[1].str()), static_cast<long>(::gettid()));
}

// Only the single-bit levels 1, 2, 4 and 8 have names; 3, which has two bits set, and 16, a bit
// above Debug, both get the unknown name.
TEST(AgentLogger, LevelNames) {
    const std::pair<int, const char*> table[] = {{1, "- Info  -"}, {2, "+Warning+"}, {4, "* Error *"},
                                                 {8, "= Debug ="}, {3, "?unknown?"}, {16, "?unknown?"}};
    for (auto [level, name] : table)
        EXPECT_STREQ(agentLevelName(level), name) << level;
}

struct MaskCase {
    const char* ini; // contents of config.ini, or null for no file
    // Levels whose lines must appear; every other level of 1, 2, 3, 4 and 8 must be absent.
    std::vector<int> written;
};

class AgentLoggerMask : public testing::TestWithParam<MaskCase> {};

// When ini is null no file is written, but the logger is still pointed at the absent config.ini,
// so the missing-file path is exercised rather than skipped.
TEST_P(AgentLoggerMask, OnlyLevelsInTheMaskAreWritten) {
    testsupport::TempDir dir;
    if (GetParam().ini)
        testsupport::writeFile(dir.file("config.ini"), GetParam().ini);
    CapturedLogger log(dir.file("config.ini"));
    // Level 3 is logged so the cases show the mask is applied as bits: with MASK=1 or MASK=2,
    // level 3 still shares a bit and is written, while with MASK=4 or 0xC it is dropped.
    for (int level : {1, 2, 3, 4, 8})
        log.logger().log(level, "f", "g", 1, "level %d", level);
    std::string text = log.text();
    for (int level : {1, 2, 3, 4, 8}) {
        bool want = std::find(GetParam().written.begin(), GetParam().written.end(), level) != GetParam().written.end();
        // The needle is bounded by the tab before the level name and by the line end, so a line of
        // one level cannot be counted for another; level 3 is looked for under the unknown name.
        std::string needle = std::string("\t") + agentLevelName(level) + "\tlevel " + std::to_string(level) + "\r\n";
        EXPECT_EQ(text.find(needle) != std::string::npos, want) << "level " << level << "\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentLoggerMask,
    testing::Values(
        MaskCase{nullptr, {1, 2, 3, 4, 8}}, MaskCase{"[LOGGER]\nMASK=4\n", {4}}, MaskCase{"[LOGGER]\nMASK=0\n", {}},
        MaskCase{"[LOGGER]\nMASK=1\n", {1, 3}}, MaskCase{"[LOGGER]\nMASK=2\n", {2, 3}},
        MaskCase{"[LOGGER]\nMASK=-1\n", {1, 2, 3, 4, 8}}, MaskCase{"[OTHER]\nMASK=4\n", {1, 2, 3, 4, 8}},
        // config.ini is read as SimpleIni reads it: hexadecimal
        // with "0x", the default for a value that is empty or not
        // wholly a number, the last of two keys, sections of one
        // name merged, any line end.
        MaskCase{"[LOGGER]\nMASK=0xC\n", {4, 8}}, MaskCase{"[LOGGER]\nMASK=0X4\n", {4}},
        MaskCase{"[LOGGER]\nMASK=0x\n", {1, 2, 3, 4, 8}}, MaskCase{"[LOGGER]\nMASK=\n", {1, 2, 3, 4, 8}},
        MaskCase{"[LOGGER]\nMASK\n", {1, 2, 3, 4, 8}}, MaskCase{"[LOGGER]\rMASK=4\r", {4}},
        MaskCase{"[LOGGER]\nMASK=\"4\"\n", {1, 2, 3, 4, 8}}, MaskCase{"[LOGGER]\n  MASK =  2  \r\n", {2, 3}},
        MaskCase{"[LOGGER]\nMASK=4\nMASK=0\n", {}}, MaskCase{"[logger]\nmask=8\n[LOGGER]\nMASK=4\n", {4}},
        MaskCase{"[LOGGER]\nMASK=4 junk\n", {1, 2, 3, 4, 8}}, MaskCase{"[LOGGER]\nMASK=word\n", {1, 2, 3, 4, 8}}),
    // The name spells config.ini: brackets left out, line feed "_", CR "Cr", blank "Sp", "=" "Eq",
    // mark "Q", "-" "Minus".
    [](const testing::TestParamInfo<MaskCase>& info) {
        if (!info.param.ini)
            return std::string("NoConfigFile");
        // Test names may hold only letters, digits and underscores, so every other character is
        // spelled out or dropped; for example "[LOGGER]\nMASK=4\n" becomes LOGGER_MASKEq4_. The
        // name must stay distinct across cases.
        std::string name;
        for (const char* p = info.param.ini; *p; ++p) {
            const char c = *p;
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
                name += c;
            else if (c == '\n')
                name += '_';
            else if (c == '\r')
                name += "Cr";
            else if (c == ' ')
                name += "Sp";
            else if (c == '=')
                name += "Eq";
            else if (c == '"')
                name += 'Q';
            else if (c == '-')
                name += "Minus";
        }
        return name;
    });

// With a missing file every setting keeps its default: all 32 mask bits set, the current folder,
// 16 MiB per file and a file count of zero.
TEST(AgentLogger, ConfigurationValues) {
    testsupport::TempDir dir;
    {
        flogger logger;
        logger.configure(dir.file("missing.ini"));
        EXPECT_EQ(logger.mask(), 0xFFFFFFFFu);
        EXPECT_EQ(logger.folder(), ".");
        EXPECT_EQ(logger.maxFileSize(), 16u * 1048576u);
        EXPECT_EQ(logger.fileCount(), 0u);
    }
    // 65541 is 65536 + 5, so keeping only the lower 16 bits leaves 5. MAXSIZE is counted in MiB,
    // so 3 gives 3145728 bytes, and PATH carries UTF-8 bytes that must come back unchanged.
    testsupport::writeFile(dir.file("config.ini"),
                           "[LOGGER]\nFILE_MAX_COUNT=65541\nMAXSIZE=3\nMASK=12\nPATH=/var/l\xc3\xb6g\n");
    flogger logger;
    logger.configure(dir.file("config.ini"));
    EXPECT_EQ(logger.fileCount(), 5u); // lower 16 bits
    EXPECT_EQ(logger.maxFileSize(), 3u * 1048576u);
    EXPECT_EQ(logger.mask(), 12u);
    EXPECT_EQ(logger.folder(), "/var/l\xc3\xb6g");
}

// The 20000-character argument is expected to be longer than kMaxMessage, so exactly kMaxMessage
// letters must remain, still followed by the CR LF.
TEST(AgentLogger, LongMessageIsCut) {
    CapturedLogger log;
    std::string longText(20000, 'a');
    log.logger().log(kLogError, "f", "g", 1, "%s", longText.c_str());
    std::string text = log.text();
    size_t start = text.find("* Error *\t");
    ASSERT_NE(start, std::string::npos);
    // The offset 10 is the length of "* Error *\t", so the substring starts at the message itself.
    std::string message = text.substr(start + 10);
    EXPECT_EQ(message, std::string(filelog::kMaxMessage, 'a') + "\r\n");
}

// Four threads write 200 records each to one logger with no locking of their own. Splitting the
// output on LF must give exactly 800 lines that each match the whole pattern, so no record was
// interleaved with another or lost.
TEST(AgentLogger, LinesFromManyThreadsStayWhole) {
    CapturedLogger log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.logger().log(kLogInfo, "f", "g", 1, "thread %d line %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    std::string text = log.text();
    std::regex line(R"(\[\d+\]\t[^\t]+\t- Info  -\tthread \d line \d+\r)");
    size_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A missing LF means the last record was cut short or never ended.
        ASSERT_NE(end, std::string::npos);
        std::string one = text.substr(pos, end - pos);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        ++count;
        pos = end + 1;
    }
    EXPECT_EQ(count, 800u);
}

} // namespace
