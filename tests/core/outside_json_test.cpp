#include "app/core/outside_json.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <malloc.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define BW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BW_TEST_ASAN 1
#endif
#endif
#ifdef BW_TEST_ASAN
// The sanitizer runtime's own count; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Utils::OutsideJsonShape;

// Heap bytes in use now (freed blocks a sanitizer still holds back do not count).
long long liveHeapBytes() {
#ifdef BW_TEST_ASAN
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

struct ShapeCase {
    const char* text;
    OutsideJsonShape shape;
};

TEST(OutsideJson, ShapeOfTheText) {
    const ShapeCase cases[] = {
        {R"({"":{"":""},"":""})", OutsideJsonShape::DuplicateKey},
        {R"({"a":[1,2],"a":1})", OutsideJsonShape::DuplicateKey},
        {R"({"a":{},"a":{}})", OutsideJsonShape::DuplicateKey},
        {R"({"a":1,"a":{"b":"c"},"a":2})", OutsideJsonShape::DuplicateKey},
        {R"([{"x":1},{"a":{"b":"c"},"a":1}])", OutsideJsonShape::DuplicateKey},
        {R"({"a":{"b":"c"},"\u0061":1})", OutsideJsonShape::DuplicateKey},
        {R"({"\u00e9":[0],"é":1})", OutsideJsonShape::DuplicateKey},
        {R"({"k\"":{"b":1},"k\u0022":1})", OutsideJsonShape::DuplicateKey},
        // inside an object that never closes: the inner one has closed
        {R"({"x":{"a":{"b":1},"a":1},)", OutsideJsonShape::DuplicateKey},
        {"\xEF\xBB\xBF{\"a\":{\"b\":1},\"a\":1}", OutsideJsonShape::DuplicateKey},
        // duplicates the parser handles without harm, and keys that only look alike
        {R"({"a":1,"a":2})", OutsideJsonShape::Plain},
        {R"({"a":"x","a":{"b":1}})", OutsideJsonShape::Plain},
        {R"({"a":{"b":1},"A":1,"a ":2})", OutsideJsonShape::Plain},
        {R"({"a":{"a":{"a":1}}})", OutsideJsonShape::Plain},
        {R"([{"a":{"b":1}},{"a":1}])", OutsideJsonShape::Plain},
        {R"({"type":"rc","device_sn":"0123456789ABCDEF0123456789ABCDEF","n":-1.5e3,"t":true,"z":null})",
         OutsideJsonShape::Plain},
        {" [ ] ", OutsideJsonShape::Plain},
        // not JSON
        {"", OutsideJsonShape::Unbalanced},
        {R"({"a":{"b":1})", OutsideJsonShape::Unbalanced},
        {R"({"a" 1})", OutsideJsonShape::Unbalanced},
        {R"({"a":1,})", OutsideJsonShape::Unbalanced},
        {R"({"a":"open)", OutsideJsonShape::Unbalanced},
        {R"([1,2]])", OutsideJsonShape::Unbalanced},
        {R"({1:2})", OutsideJsonShape::Unbalanced},
        {R"([1:2])", OutsideJsonShape::Unbalanced},
    };
    for (const ShapeCase& c : cases)
        EXPECT_EQ(Utils::outsideJsonShape(QByteArray(c.text)), c.shape) << c.text;
}

// What the program gets: the parser's document for a text it handles, an invalid message for one
// that would leak, and the parser's own error for one that is not JSON.
TEST(OutsideJson, ParseGivesTheParsersResultOrRefuses) {
    QJsonParseError error{};
    QJsonDocument doc = Utils::jsonFromOutside(R"({"a":1,"a":2,"b":[{"c":"d"}]})", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc.object().value("a").toInt(), 2);
    EXPECT_EQ(doc.object().value("b").toArray().at(0).toObject().value("c").toString(), "d");

    doc = Utils::jsonFromOutside(R"({"sessionName":"s","x":{"":""},"x":""})", &error);
    EXPECT_TRUE(doc.isNull());
    EXPECT_EQ(error.error, QJsonParseError::IllegalValue);
    EXPECT_EQ(error.offset, 35); // the second value under "x"

    const QByteArray broken = R"({"a":{"b":1})";
    QJsonParseError expected{};
    QJsonDocument::fromJson(broken, &expected);
    doc = Utils::jsonFromOutside(broken, &error);
    EXPECT_TRUE(doc.isNull());
    EXPECT_EQ(error.error, expected.error);
    EXPECT_EQ(error.offset, expected.offset);
}

// 100,000 frames of the kind that leaked: the heap in use stays where it was.
TEST(OutsideJson, HundredThousandLeakingFramesKeepTheHeapFlat) {
    QByteArray frame = R"({"type":"remote_control","device_sn":"0123456789ABCDEF0123456789ABCDEF","info":{"a":")";
    frame += QByteArray(400, 'x');
    frame += R"(","b":[1,2,3]},"sessionName":"s","info":"again"})";
    ASSERT_EQ(Utils::outsideJsonShape(frame), OutsideJsonShape::DuplicateKey);
    // The first round warms whatever the parser keeps for good.
    for (int i = 0; i < 100; ++i)
        Utils::jsonFromOutside(frame);
    const long long before = liveHeapBytes();
    int refused = 0;
    for (int i = 0; i < 100000; ++i) {
        QJsonParseError error{};
        refused += Utils::jsonFromOutside(frame, &error).isNull() ? 1 : 0;
    }
    EXPECT_EQ(refused, 100000);
    // Kept frames would take about 50 MB here; allow a small fraction for the allocator's own.
    EXPECT_LT(liveHeapBytes() - before, 4ll * 1024 * 1024);
}

} // namespace
