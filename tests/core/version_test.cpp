// The version comparison and the shape of the manifest request.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/core/qappmanager.h"
#include "app/core/update_manifest.h"

namespace {

// One comparison: expected is -1, 0 or 1 when a is older than, equal to or newer than b.
struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

class CompareVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersion, GivesTheRuleOfTheFourNumbers) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(Utils::QAppManager::compareVersion(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
        << c.a << " against " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersion,
    ::testing::Values(VersionCase{"2.0.1.11", "2.0.1.12", -1}, VersionCase{"2.0.1.11", "2.0.2.0", -1},
                      VersionCase{"2.0.1.12", "2.0.1.11", 1}, VersionCase{"2.0.1.11", "2.0.1.11", 0},
                      VersionCase{"2.0.1.11", "2.0.1.10", 1}, VersionCase{"2.0.1.11", "3.0.0.0", -1},
                      VersionCase{"2.1.0.0", "2.0.9.9", 1},
                      // the part count must be four on both sides
                      VersionCase{"2.0.1.11", "2.0.1", 0}, VersionCase{"2.0.1.11", "2.0.1.1.1", 0},
                      VersionCase{"2.0.1", "2.0.2", 0}, VersionCase{"2.0.1.11", "", 0}, VersionCase{"", "2.0.1.12", 0},
                      // different texts, the same numbers
                      VersionCase{"2.0.1.011", "2.0.1.11", 0},
                      // a part that is not a number counts as 0; empty parts are kept
                      VersionCase{"2.0.1.x", "2.0.1.1", -1}, VersionCase{"2.0.1.11", "2..1.11", 0},
                      VersionCase{"2.0..11", "2.0.1.11", -1},
                      // the low half decides only when the high halves are equal
                      VersionCase{"2.0.65535.65535", "2.1.0.0", -1}, VersionCase{"2.0.1.65536", "2.0.2.0", 0},
                      // 32-bit arithmetic: a huge first part wraps negative
                      VersionCase{"32768.0.0.0", "0.0.0.1", -1}),
    // "2.0.1.11" against "2.0.1.12" is 2_0_1_11_vs_2_0_1_12.
    [](const ::testing::TestParamInfo<VersionCase>& info) {
        // Builds the test name from the two versions with dots turned into underscores, since
        // gtest names allow only letters, digits and underscores. An empty version is spelled
        // Empty.
        auto spell = [](std::string v) {
            for (char& c : v)
                if (c == '.')
                    c = '_';
            return v.empty() ? std::string("Empty") : v;
        };
        return spell(info.param.a) + "_vs_" + spell(info.param.b);
    });

// requestUrl appends ?sid= and the UUID, lower-cased and in braces. wireUrl then appends a second
// ?sid= carrying timeDigits, which is yyyyMMddhhmmsszzz, so 04:05:06.078 becomes 040506078.
TEST(ManifestRequest, CarriesTheBracedUuidAndThenTheSeventeenDigitTime) {
    const QUuid sid("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    const QDateTime t(QDate(2026, 3, 7), QTime(4, 5, 6, 78));
    EXPECT_EQ(Utils::UpdateManifest::requestUrl("http://h/u.ini", sid),
              "http://h/u.ini?sid={6f9619ff-8b86-d011-b42d-00c04fc964ff}");
    EXPECT_EQ(Utils::UpdateManifest::timeDigits(t), "20260307040506078");
    EXPECT_EQ(Utils::UpdateManifest::wireUrl("http://h/u.ini", sid, t),
              "http://h/u.ini?sid={6f9619ff-8b86-d011-b42d-00c04fc964ff}?sid=20260307040506078");
}

// Two fresh UUIDs must both match the lower-case braced shape and must differ from each other.
TEST(ManifestRequest, FreshUuidsAreLowerCaseAndDiffer) {
    const QRegularExpression shape(
        "^base\\?sid=\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    QString a = Utils::UpdateManifest::requestUrl("base", QUuid::createUuid());
    QString b = Utils::UpdateManifest::requestUrl("base", QUuid::createUuid());
    EXPECT_TRUE(shape.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(shape.match(b).hasMatch()) << b.toStdString();
    EXPECT_NE(a, b);
}

struct TimeCase {
    QDateTime time;
    const char* digits;
};

// Every field is zero-padded, including a three-digit year to four digits (999 becomes 0999) and
// milliseconds to three digits (6 becomes 006).
TEST(ManifestRequest, TimeDigitsAreZeroPadded) {
    const TimeCase cases[] = {
        {QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)), "20261231235959999"},
        {QDateTime(QDate(999, 1, 1), QTime(0, 0, 0, 0)), "09990101000000000"},
        {QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6)), "20260102030405006"},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(Utils::UpdateManifest::timeDigits(c.time).toStdString(), c.digits);
}

} // namespace
