/*
 * Checks the CPacket frame layout, which the expected bytes show as a four-byte big-endian total
 * length, a four-byte big-endian type, then the body. Create builds a frame around a payload and
 * SetType fills in the type field. Parse accepts a buffer only when its length field matches the
 * buffer exactly and a body is present. A reference count destroys the packet when Release brings
 * it to zero.
 */
#include "app/core/packet.h"
#include "app/core/packet_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> frameBytes(const CPacket& p) {
    // Copies the whole frame, header included, because GetSize counts the header too.
    const unsigned char* d = reinterpret_cast<const unsigned char*>(p.GetData());
    return std::vector<unsigned char>(d, d + p.GetSize());
}

TEST(PacketCreate, EmptyPayloadThenType) {
    PacketPtr p(CPacket::Create(nullptr, 0));
    // An empty payload gives a length of 8, the header alone, with the type zero until SetType.
    EXPECT_EQ(frameBytes(*p), (std::vector<unsigned char>{0, 0, 0, 8, 0, 0, 0, 0}));
    p->SetType(PKT_HEARTBEAT);
    EXPECT_EQ(frameBytes(*p), (std::vector<unsigned char>{0, 0, 0, 8, 0x01, 0x34, 0x87, 0xA0}));
    // The type bytes 01 34 87 A0, read big-endian, are 20219808.
    EXPECT_EQ(p->GetType(), 20219808u);
}

TEST(PacketCreate, ThreeBytePayload) {
    PacketPtr p(CPacket::Create("abc", 3));
    p->SetType(PKT_STOPSERV);
    EXPECT_EQ(frameBytes(*p),
              (std::vector<unsigned char>{0, 0, 0, 0x0B, 0x01, 0x34, 0x89, 0x38, 0x61, 0x62, 0x63}));
    EXPECT_EQ(p->GetLength(), p->GetSize());
    EXPECT_EQ(p->GetBodyLength(), static_cast<int>(p->GetSize()) - 8);
    EXPECT_EQ(std::string(p->GetBody(), 3), "abc");
}

struct ParseCase {
    std::vector<unsigned char> bytes;
    bool valid;
    int bodyLength;
};

class PacketParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PacketParse, AcceptsExactlyOneFrame) {
    const ParseCase& c = GetParam();
    PacketPtr p(CPacket::Parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    // Parse returns null for any buffer it rejects, so a non-null result means the frame was
    // accepted.
    ASSERT_EQ(p != nullptr, c.valid);
    if (p) {
        EXPECT_EQ(p->GetBodyLength(), c.bodyLength);
        EXPECT_EQ(p->GetLength(), c.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacketParse,
    ::testing::Values(ParseCase{{0, 0, 0, 8, 0, 0, 0, 1}, false, 0},                 // header only
                      ParseCase{{0, 0, 0, 9, 0, 0, 0, 1, 'x'}, true, 1},             // one body byte
                      ParseCase{{0, 0, 0, 11, 0, 0, 0, 1, 1, 2, 3, 4}, false, 0},    // longer than its field
                      ParseCase{{0, 0, 0, 13, 0, 0, 0, 1, 1, 2, 3, 4}, false, 0},    // shorter than its field
                      ParseCase{{0, 0, 0}, false, 0},                                // not even a length
                      ParseCase{{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1}, false, 0}), // absurd length
    // Named by the frame's bytes in hexadecimal.
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        std::string name = "Bytes_";
        for (unsigned char b : info.param.bytes)
            name += std::string(1, "0123456789ABCDEF"[b >> 4]) + "0123456789ABCDEF"[b & 0xF];
        return name;
    });

TEST(PacketParse, NullBytesRejected) { EXPECT_EQ(CPacket::Parse(nullptr, 12), nullptr); }

TEST(PacketRefCount, ReleaseToZeroDestroys) {
    CPacket* p = CPacket::Create("x", 1);
    // Create starts the count at 1, so the first AddRef returns 2.
    EXPECT_EQ(p->AddRef(), 2);
    EXPECT_EQ(p->Release(), 1);
    EXPECT_EQ(p->Release(), 0); // destroyed here; AddressSanitizer checks the buffer went with it
}

} // namespace
