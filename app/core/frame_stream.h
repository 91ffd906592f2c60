// Cuts a TCP byte stream into CPacket frames by their length field, however the bytes arrived.
// A frame longer than PACKET_MAX_FRAME_SIZE is skipped whole; a length field below the header's
// size leaves no way to find the next frame, so the stream is broken from there on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FrameStream {
public:
    enum class Result { Frame, NeedMore, Broken };

    void append(const char* data, size_t size);
    // The next whole frame (header included) into `frame`. Broken stays until reset().
    Result next(std::string& frame);
    void reset();
    size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    size_t offset_ = 0;          // bytes of buffer_ already handed out or skipped
    uint32_t skipRemaining_ = 0; // bytes of an oversize frame still to be thrown away
    bool broken_ = false;
};
