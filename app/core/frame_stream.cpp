/*
 * Buffers stream bytes and hands out frames whose big-endian 32-bit length field counts the header
 * too. offset_ marks what next() has already consumed, and append() compacts the buffer before it
 * grows. An oversize frame is skipped across as many appends as it needs, through skipRemaining_.
 * A length out of range clears the buffer and makes both calls return early until reset().
 */
#include "app/core/frame_stream.h"

#include <algorithm>

#include "app/core/packet.h"

namespace {

uint32_t readBe32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 |
           static_cast<uint32_t>(u[3]);
}

} // namespace

void FrameStream::append(const char* data, size_t size) {
    if (broken_)
        return;
    // What was handed out is let go before the buffer grows, so it never holds more than one frame's worth.
    if (offset_ > 0) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(data, size);
}

FrameStream::Result FrameStream::next(std::string& frame) {
    while (!broken_) {
        if (skipRemaining_ > 0) {
            // A skip can span several appends. With 5000 bytes still to skip and 3000 buffered,
            // this drops 3000, leaves 2000 and returns NeedMore.
            size_t drop = std::min<size_t>(skipRemaining_, buffered());
            offset_ += drop;
            skipRemaining_ -= static_cast<uint32_t>(drop);
            if (skipRemaining_ > 0)
                return Result::NeedMore;
        }
        if (buffered() < PACKET_HEADER_SIZE)
            return Result::NeedMore;
        // The length is only read here, not consumed: the header stays inside the frame that is
        // handed out.
        uint32_t len = readBe32(buffer_.data() + offset_);
        if (len < PACKET_HEADER_SIZE || len > kMaxLengthField) {
            broken_ = true;
            brokenLength_ = len;
            break;
        }
        if (len > PACKET_MAX_FRAME_SIZE) {
            // The whole frame, header included, is counted for dropping. The loop then drops what
            // is buffered and reads the next header after it.
            skipRemaining_ = len;
            continue;
        }
        if (buffered() < len)
            return Result::NeedMore;
        frame.assign(buffer_, offset_, len);
        offset_ += len;
        return Result::Frame;
    }
    buffer_.clear();
    offset_ = 0;
    return Result::Broken;
}

void FrameStream::reset() {
    buffer_.clear();
    offset_ = 0;
    skipRemaining_ = 0;
    broken_ = false;
    brokenLength_ = 0;
}
