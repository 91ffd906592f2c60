// The message frame shared by the local UDP protocol and the server link: a 4-byte big-endian
// total length (header included), a 4-byte big-endian packet type, then the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

// Largest frame any of our stream or datagram readers accepts; longer frames are skipped.
constexpr uint32_t PACKET_MAX_FRAME_SIZE = 1024;
constexpr uint32_t PACKET_HEADER_SIZE = 8;

class CWinMutexUnit {
public:
    CWinMutexUnit() = default;
    virtual ~CWinMutexUnit() = default;
    CWinMutexUnit(const CWinMutexUnit&) = delete;
    CWinMutexUnit& operator=(const CWinMutexUnit&) = delete;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

class CRefCount {
public:
    CRefCount() = default;
    virtual ~CRefCount() = default;
    CRefCount(const CRefCount&) = delete;
    CRefCount& operator=(const CRefCount&) = delete;
    int AddRef();
    // Lowers the count; at 0 the object destroys itself and must not be touched again.
    int Release();

private:
    CWinMutexUnit unit_;
    int count_ = 1;
};

class CPacket : public CRefCount {
public:
    // A packet around a copy of n payload bytes, type 0. Never null.
    static CPacket* Create(const void* payload, uint32_t n);
    // A packet holding a copy of exactly one received frame, or null when the bytes are no frame.
    static CPacket* Parse(const void* bytes, uint32_t n);
    ~CPacket() override;

    void SetType(uint32_t type);
    uint32_t GetType() const;
    uint32_t GetLength() const;
    uint32_t GetSize() const { return totalLength_; }
    const char* GetBody() const { return body_; }
    int GetBodyLength() const { return bodyLength_; }
    const char* GetData() const { return reinterpret_cast<const char*>(header_); }

private:
    CPacket() = default;
    uint32_t* header_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    uint32_t totalLength_ = 0;
    char* body_ = nullptr;
    int bodyLength_ = 0;
};

// Owns a packet for one scope and releases it at the end.
struct PacketRelease {
    void operator()(CPacket* p) const {
        if (p)
            p->Release();
    }
};
using PacketPtr = std::unique_ptr<CPacket, PacketRelease>;

// Reads the big-endian length word at the start of a frame (the caller checks there are 4 bytes).
uint32_t packetLengthField(const void* bytes);
// Whether the `n` bytes are a frame CPacket::Parse takes, and if so its type, without copying them.
bool peekPacketType(const void* bytes, uint32_t n, uint32_t& type);
