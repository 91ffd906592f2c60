// The server link's stream reassembly: frames come out the same however TCP cut the bytes, an
// oversize frame is skipped whole, and a length field below the header or above the limit breaks
// the stream.
#include "app/core/frame_stream.h"
#include "app/core/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packet bytes from the real packet code, as one std::string.
std::string frame(uint32_t type, const std::string& body) {
    PacketPtr p(CPacket::Create(body.data(), static_cast<uint32_t>(body.size())));
    p->SetType(type);
    return std::string(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
}

// Builds a raw 8-byte header: big-endian length, then big-endian type. This allows length fields
// the packet code would never build; for example, 3000 gives the bytes 00 00 0B B8.
std::string header(uint32_t length, uint32_t type) {
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<char>(length >> (24 - 8 * i));
        h[4 + i] = static_cast<char>(type >> (24 - 8 * i));
    }
    return h;
}

// Complete frames in order, and whether the stream reported Broken.
struct Outcome {
    std::vector<std::string> frames;
    bool broken = false;
};

// Feeds `stream` in pieces of `piece` bytes and collects what comes out.
Outcome feed(const std::string& stream, size_t piece) {
    FrameStream fs;
    Outcome out;
    std::string f;
    // Feeding stops once the stream breaks, so bytes after a bad header are never offered. After
    // each piece, the inner loop drains every complete frame until NeedMore.
    for (size_t pos = 0; pos < stream.size() && !out.broken; pos += piece) {
        fs.append(stream.data() + pos, std::min(piece, stream.size() - pos));
        while (true) {
            FrameStream::Result r = fs.next(f);
            if (r == FrameStream::Result::NeedMore)
                break;
            if (r == FrameStream::Result::Broken) {
                out.broken = true;
                break;
            }
            out.frames.push_back(f);
        }
    }
    return out;
}

TEST(FrameStream, TheSameFramesHoweverTheBytesAreCut) {
    const std::string a = frame(20219812, "{\"qvid\":\"1\"}");
    const std::string b = frame(20219817, "{\"cmd\":3}");
    // 1016 body bytes plus the 8-byte header make a 1024-byte frame, and that frame is delivered.
    const std::string full = frame(20219812, std::string(1016, ' '));
    // The declared 3000 bytes are all present, 8 of header and 2992 of body, so skipping them
    // lands exactly on the next frame.
    const std::string oversize = header(3000, 20219812) + std::string(2992, 'x');
    const uint32_t limit = FrameStream::kMaxLengthField;
    // A frame at exactly kMaxLengthField is skipped like any oversize frame. Only a length field
    // above it breaks the stream.
    const std::string atLimit = header(limit, 20219812) + std::string(limit - 8, 'x');
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
        bool broken;
    };
    const Case cases[] = {
        {"two frames", a + b, {a, b}, false},
        {"a frame of 1024 bytes", full + a, {full, a}, false},
        {"an oversize frame is skipped whole", a + oversize + b, {a, b}, false},
        {"length below the header breaks the stream", a + header(5, 1) + b, {a}, true},
        {"length zero", header(0, 0) + a, {}, true},
        {"length eight: an empty frame, then on", header(8, 7) + a, {header(8, 7), a}, false},
        {"a frame of the largest length is skipped whole", a + atLimit + b, {a, b}, false},
        {"length above the limit breaks the stream", a + header(limit + 1, 1) + b, {a}, true},
        {"length field all ones", header(0xFFFFFFFFu, 1) + a, {}, true},
        {"an unfinished frame waits", a + b.substr(0, 5), {a}, false},
    };
    for (const Case& c : cases) {
        // Piece sizes of 3 split headers across appends, 8 matches the header size, and the whole
        // stream arrives in one append.
        for (size_t piece : {size_t(1), size_t(3), size_t(8), size_t(100), c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome got = feed(c.stream, piece);
            EXPECT_EQ(got.frames, c.frames);
            EXPECT_EQ(got.broken, c.broken);
        }
    }
}

// After a break, good frames still give Broken until reset. brokenLength keeps the offending
// length field, 4 here, and reset sets it back to 0.
TEST(FrameStream, BrokenStaysUntilReset) {
    FrameStream fs;
    const std::string broken = header(4, 1);
    fs.append(broken.data(), broken.size());
    std::string f;
    EXPECT_EQ(fs.next(f), FrameStream::Result::Broken);
    EXPECT_EQ(fs.brokenLength(), 4u);
    const std::string a = frame(20219812, "x");
    fs.append(a.data(), a.size());
    EXPECT_EQ(fs.next(f), FrameStream::Result::Broken);
    fs.reset();
    EXPECT_EQ(fs.brokenLength(), 0u);
    fs.append(a.data(), a.size());
    ASSERT_EQ(fs.next(f), FrameStream::Result::Frame);
    EXPECT_EQ(f, a);
    // Once the only frame has been taken, the buffer is empty and asks for more.
    EXPECT_EQ(fs.next(f), FrameStream::Result::NeedMore);
}

} // namespace
