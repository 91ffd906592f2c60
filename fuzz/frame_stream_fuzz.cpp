// The server link's stream reassembly against a plain model: the frames handed out, and whether
// the stream breaks, never depend on how the bytes were cut. The first input byte chooses the cuts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/frame_stream.h"
#include "app/core/packet.h"

namespace {

struct Outcome {
    std::vector<std::string> frames;
    bool broken = false;
    bool operator!=(const Outcome& o) const { return frames != o.frames || broken != o.broken; }
};

// The rules read straight off the whole stream at once.
Outcome model(const std::string& s) {
    Outcome out;
    size_t pos = 0;
    while (s.size() - pos >= PACKET_HEADER_SIZE) {
        const auto* u = reinterpret_cast<const unsigned char*>(s.data() + pos);
        uint64_t len = static_cast<uint64_t>(u[0]) << 24 | u[1] << 16 | u[2] << 8 | u[3];
        if (len < PACKET_HEADER_SIZE || len > FrameStream::kMaxLengthField) {
            out.broken = true;
            break;
        }
        if (len > s.size() - pos) {
            break;
        }
        if (len <= PACKET_MAX_FRAME_SIZE)
            out.frames.push_back(s.substr(pos, len));
        pos += len;
    }
    return out;
}

Outcome drain(FrameStream& fs, Outcome& out) {
    std::string frame;
    while (!out.broken) {
        FrameStream::Result r = fs.next(frame);
        if (r == FrameStream::Result::NeedMore)
            break;
        if (r == FrameStream::Result::Broken)
            out.broken = true;
        else
            out.frames.push_back(frame);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 16)
        return 0;
    unsigned seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    FrameStream fs;
    Outcome got;
    size_t pos = 0;
    while (pos < stream.size() && !got.broken) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 97;
        piece = std::min(piece, stream.size() - pos);
        fs.append(stream.data() + pos, piece);
        pos += piece;
        drain(fs, got);
    }
    Outcome want = model(stream);
    // An oversize frame cut off at the end of the input is still being skipped: the model stops there too.
    if (got != want)
        std::abort();
    if (!got.broken && fs.buffered() > PACKET_MAX_FRAME_SIZE)
        std::abort();
    return 0;
}
