// The first-generation log: line style, one file, and the 100 MiB size check at start.
#include "app/core/logger.h"
#include "app/firstgen/firstgen_log.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Fixture whose TearDown undoes the logger's process-wide state: it destroys the singleton and
// sets the line style back to Standard, so a case that switched to FirstGen style does not pass it
// on to the next case in this process.
class FirstGenLogTest : public ::testing::Test {
protected:
    void TearDown() override {
        Logger::destroyInstance();
        Logger::setLineStyle(Logger::Standard);
    }
};

// The probe's LOG_INFO must name its caller; the first case expects "LogProbe::write" followed by
// digits just before the message text.
struct LogProbe {
    void write() { LOG_INFO(" : connect to communication server success."); }
};

TEST_F(FirstGenLogTest, LinesCarrySecondsInThreeDigitsThenProcessIdWithoutMilliseconds) {
    TempDir dir;
    Logger::setLineStyle(Logger::FirstGen);
    Logger::instance(dir.file("Brindleway_firstgen.log"), true);
    LogProbe().write();
    LOG_ERROR_F("KPInitialize failed,error code : ", "no library");
    // The file is read only after destroyInstance, so the checks see whatever the logger wrote
    // before it was torn down.
    Logger::destroyInstance();

    QString text = QString::fromStdString(readFile(dir.file("Brindleway_firstgen.log")));
    // Lines end in CR LF; splitting on "\r\n" with SkipEmptyParts drops the empty piece after the
    // last terminator, so two log calls give exactly two entries.
    QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << text.toStdString();
    const QString pid = QString::number(::getpid());
    // Head: a dotted date, then a time whose seconds take three digits led by 0 (42 seconds shows
    // as 042), then the process id in brackets; no millisecond field fits between.
    QRegularExpression head(QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:0\\d{2} \\[") + pid +
                            QStringLiteral("\\]"));
    for (const QString& line : lines) {
        EXPECT_TRUE(head.match(line).hasMatch()) << line.toStdString();
    }
    EXPECT_TRUE(lines[0].contains(QRegularExpression(
        QStringLiteral("\\]\\[INFO\\]:LogProbe::write\\d+ : connect to communication server success\\.$"))))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("][ERROR]:KPInitialize failed,error code : no library")))
        << lines[1].toStdString();
}

// A serial from a request cannot start a line of its own in this log either.
TEST_F(FirstGenLogTest, OutsideTextStaysOnItsLine) {
    TempDir dir;
    Logger::setLineStyle(Logger::FirstGen);
    Logger::instance(dir.file("Brindleway_firstgen.log"), true);
    // The serial carries CR LF, text shaped like a whole log head, and an ESC byte; the check
    // below expects each written as a visible escape (\r\n, \x1B) inside the one entry.
    const QByteArray sn("0123\r\n2024.03.05 09:07:002 [1][INFO]:CMainFrame::forged1 : x\x1b[2J");
    LOG_ERROR_F(",invalid remote control request,local sn:", QString("ABCD"), ",request parse sn is :", sn);
    Logger::destroyInstance();

    const std::string text = readFile(dir.file("Brindleway_firstgen.log"));
    // The only newline in the file must be its last byte, so the whole entry, forged head
    // included, stayed one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find(",request parse sn is :0123\\r\\n2024.03.05 09:07:002 [1][INFO]:CMainFrame::forged1 : "
                        "x\\x1B[2J\r\n"),
              std::string::npos)
        << text;
}

// A refused request that comes again and again is written up to its count, then counted, and the
// line that tells how many were left out has this log's head.
TEST_F(FirstGenLogTest, ARepeatedLineIsCountedInThisLogsStyle) {
    TempDir dir;
    Logger::setLineStyle(Logger::FirstGen);
    Logger::instance(dir.file("Brindleway_firstgen.log"), true);
    // 5000 errors that differ only in the number at the end; fewer than 500 lines may reach the
    // file, so most must be folded into count lines.
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i)
        LOG_ERROR_F(",invalid remote control request,local sn:", QString("ABCD"),
                    ",request parse sn is :", QByteArray::number(i));
    Logger::destroyInstance();

    const QString text = QString::fromStdString(readFile(dir.file("Brindleway_firstgen.log")));
    const QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    const QString head = QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:0\\d{2} \\[") +
                         QString::number(::getpid()) + QStringLiteral("\\]\\[ERROR\\]:");
    const QRegularExpression written(head + QStringLiteral(",invalid remote control request,local sn:ABCD,request "
                                                           "parse sn is :\\d+$"));
    // A count line keeps the head and the message up to "local sn:", then the number left out in
    // parentheses; capture group 1 is that number.
    const QRegularExpression counted(head + QStringLiteral(",invalid remote control request,local sn:\\((\\d+) more "
                                                           "lines like this left out\\)$"));
    ASSERT_LT(lines.size(), kLines / 10) << text.left(2000).toStdString();
    ASSERT_TRUE(written.match(lines[0]).hasMatch()) << lines[0].toStdString();
    // The first call (number 0) is written out, not folded.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(":0")));
    // Each written line adds one and each count line adds its number; with 10 written and one
    // count line of 4990 the total is 5000, so nothing is lost or counted twice.
    long long total = 0;
    int counts = 0;
    for (const QString& line : lines) {
        QRegularExpressionMatch m = counted.match(line);
        if (m.hasMatch()) {
            total += m.captured(1).toLongLong();
            ++counts;
        } else {
            EXPECT_TRUE(written.match(line).hasMatch()) << line.toStdString();
            ++total;
        }
    }
    EXPECT_GE(counts, 1);
    EXPECT_EQ(total, kLines);
}

TEST_F(FirstGenLogTest, TimestampHasNoMillisecondsAndEndsInABlank) {
    Logger::setLineStyle(Logger::FirstGen);
    // FirstGen stamps end in one blank with seconds 000 to 059; the Standard stamp must not match,
    // so the style also changes timestamp().
    std::string stamp = Logger::timestamp();
    QRegularExpression re(QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:0[0-5]\\d $"));
    EXPECT_TRUE(re.match(QString::fromStdString(stamp)).hasMatch()) << stamp;
    Logger::setLineStyle(Logger::Standard);
    EXPECT_FALSE(re.match(QString::fromStdString(Logger::timestamp())).hasMatch());
}

// size is the length the file is truncated to; removed is whether it must be gone afterwards.
struct SizeCase {
    const char* name;
    off_t size;
    bool readOnly;
    bool removed;
};

// Lets gtest print a case by its name instead of the struct's raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class OversizedLogTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OversizedLogTest, FileAtTheLimitIsRemovedBelowItIsKept) {
    const SizeCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("Brindleway_firstgen.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0); // sparse: no 100 MiB written
    ::close(fd);
    if (c.readOnly) {
        // A read-only file is still removed, since unlinking depends on the folder's permission,
        // not the file's.
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    }
    firstgen::removeOversizedLog(path);
    struct stat st {};
    // stat fails once the file is gone; that outcome must equal removed.
    EXPECT_EQ(::stat(path.c_str(), &st) != 0, c.removed);
}

// 104857600 is 100 × 1024 × 1024: a file of exactly that size is removed, one byte less is kept,
// an empty one is kept; each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Sizes, OversizedLogTest,
                         ::testing::Values(SizeCase{"AtLimit", 104857600, false, true},
                                           SizeCase{"BelowLimit", 104857599, false, false},
                                           SizeCase{"ReadOnlyAtLimit", 104857600, true, true},
                                           SizeCase{"Empty", 0, false, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

TEST(OversizedLog, MissingFileIsNoError) {
    TempDir dir;
    // The call must return without failing on a path that does not exist; SUCCEED only records
    // that it got there.
    firstgen::removeOversizedLog(dir.file("absent.log"));
    SUCCEED();
}

} // namespace
