/*
 * Table tests for the text helpers in CUtils: the mobile-number and email validators, UTF-8/wide
 * and GB2312 conversions, and json_escape in both its std::string and QString forms. Each row
 * gives an input and its expected result. Failures print the input in quotes, so stray spaces and
 * line breaks show.
 */
#include "app/core/cutils.h"

#include <gtest/gtest.h>

using CommonUtils::CUtils;

namespace {

struct ValidatorCase {
    const char* text;
    bool accepted;
};

TEST(IsMobileNumber, AcceptRejectTable) {
    // Eleven digits starting with 1. Prefixes such as 138 pass while 128 or 146 fail, so more than
    // the first digit is checked.
    const ValidatorCase table[] = {
        {"13812345678", true},
        {"14712345678", true},
        {"16612345678", true},
        {"19912345678", true},
        {"13012345678", true},
        {"15912345678", true},
        {"18012345678", true},
        {"14512345678", true},
        {"14912345678", true},
        {"17012345678", true},
        {"17812345678", true},
        {"19812345678", true},
        {"12812345678", false},
        {"16512345678", false},
        {"17212345678", false},
        {"14612345678", false},
        {"19712345678", false},
        {"1381234567", false},
        {"138123456789", false},
        {"23812345678", false},
        {"1381234567a", false},
        {" 13812345678", false},
        {"13812345678 ", false},
        {"13812345678\n", false},
        {"", false},
        {"1", false},
    };
    for (auto& c : table)
        EXPECT_EQ(CUtils::is_mobile_number(c.text), c.accepted) << '"' << c.text << '"';
}

TEST(IsEmail, AcceptRejectTable) {
    // The rows require no doubled dot, no underscore at either end of the local part, no '+', and
    // a 2 to 6 letter top-level label ("c" and "toolong" fail). Letter case does not matter.
    const ValidatorCase table[] = {
        {"player@example.com", true},
        {"first.last@example.com", true},
        {"first_last.x2@mail.example.cn", true},
        {"a@my-host.org", true},
        {"Player@Example.COM", true},
        {"a1@b2.museum", true},
        {"a@b.co", true},
        {"first..last@example.com", false},
        {"_player@example.com", false},
        {"player_@example.com", false},
        {"player+tag@example.com", false},
        {"player@example.c", false},
        {"player@example.toolong", false},
        {"player@example.com ", false},
        {"player@example.com\n", false},
        {"player@example", false},
        {"player@.com", false},
        {"@example.com", false},
        {"player@exa_mple.com", false},
        {"", false},
    };
    for (auto& c : table)
        EXPECT_EQ(CUtils::is_email(c.text), c.accepted) << '"' << c.text << '"';
}

TEST(IsEmail, NeitherValidatorTakesTheOthersAccounts) {
    // A phone number is not an email and an email is not a phone number, so a field can be
    // classified by trying both.
    EXPECT_FALSE(CUtils::is_email("13812345678"));
    EXPECT_FALSE(CUtils::is_mobile_number("player@example.com"));
}

TEST(TextConversion, WideAndBack) {
    // The samples include two-, three- and four-byte UTF-8 sequences; the four-byte one needs a
    // surrogate pair where wchar_t is 16 bits.
    const std::string samples[] = {"", "plain ascii", "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80"};
    for (const auto& s : samples)
        EXPECT_EQ(CUtils::wide_to_ansi(CUtils::ansi_to_wide(s)), s);
    EXPECT_EQ(CUtils::ansi_to_wide("\xe4\xb8\xad"), std::wstring(L"\u4e2d"));
    EXPECT_EQ(CUtils::ansi_to_wide("caf\xc3\xa9"), std::wstring(L"caf\u00e9"));
    // Bytes that are no character in the code page become its replacement character.
    EXPECT_EQ(CUtils::ansi_to_wide("a\xff"
                                   "b"),
              std::wstring(L"a\ufffd"
                           "b"));
}

TEST(TextConversion, Gb2312) {
    const QString text = QString::fromUtf8("{\"name\":\"\xe4\xb8\xad\xe6\x96\x87\"}");
    const QByteArray gb = CUtils::to_gb2312(text);
    // The expected bytes are compared exactly, and converting back must restore the original
    // QString.
    EXPECT_EQ(gb, QByteArray("{\"name\":\"\xd6\xd0\xce\xc4\"}"));
    EXPECT_EQ(CUtils::from_gb2312(gb), text);
    EXPECT_EQ(CUtils::to_gb2312(QStringLiteral("ascii")), QByteArray("ascii"));
}

// Every hand-built JSON text of the programs escapes through this one function; control characters,
// line breaks and tabs among them, all become \u escapes.
TEST(JsonEscape, EscapesWhatWouldEndOrBreakTheStringAndKeepsTheRest) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {{"plain 123", "plain 123"},
                 {"a\"b", "a\\\"b"},
                 {"a\\b", "a\\\\b"},
                 {"x\ny\rz\tw", "x\\u000ay\\u000dz\\u0009w"},
                 {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
                 {"\xe6\xb8\xb8\xe6\x88\x8f", "\xe6\xb8\xb8\xe6\x88\x8f"}, // non-ASCII stays as UTF-8
                 {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(CUtils::json_escape(c.in), c.out) << c.in;
        // Both overloads must escape identically.
        EXPECT_EQ(CUtils::json_escape(QString::fromStdString(c.in)).toStdString(), c.out) << c.in;
    }
}

} // namespace
