// Cuts a TCP byte stream into CPacket frames by their length field, however the bytes arrived.
// A frame longer than PACKET_MAX_FRAME_SIZE is skipped whole. A length field below the header's
// size leaves no way to find the next frame, and one above kMaxLengthField is nothing the server
// ever sends (skipping it would follow a stranger's count for up to 4 GiB): either breaks the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FrameStream {
public:
    enum class Result { Frame, NeedMore, Broken };
    static constexpr uint32_t kMaxLengthField = 1u << 20;

    void append(const char* data, size_t size);
    // The next whole frame (header included) into `frame`. Broken stays until reset().
    Result next(std::string& frame);
    void reset();
    size_t buffered() const { return buffer_.size() - offset_; }
    // The length field that broke the stream (0 while it is not broken).
    uint32_t brokenLength() const { return brokenLength_; }

private:
    std::string buffer_;
    size_t offset_ = 0;          // bytes of buffer_ already handed out or skipped
    uint32_t skipRemaining_ = 0; // bytes of an oversize frame still to be thrown away
    bool broken_ = false;
    uint32_t brokenLength_ = 0;
};
