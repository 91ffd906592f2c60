/*
 * Builds reference-counted message frames. Create copies a payload in behind a new header, and
 * Parse copies a received frame after checking its length word. Header and body share one buffer,
 * with header_ and body_ pointing into it, so GetData returns the whole frame. A new object starts
 * at count 1 and deletes itself when Release brings the count to 0.
 */
#include "app/core/packet.h"

#include <arpa/inet.h>
#include <cstring>

int CRefCount::AddRef() {
    std::lock_guard<CWinMutexUnit> lock(unit_);
    return ++count_;
}

int CRefCount::Release() {
    int now;
    {
        std::lock_guard<CWinMutexUnit> lock(unit_);
        // The count is read while the lock is held, but the delete happens after the lock is
        // released, because unit_ is destroyed together with the object.
        now = --count_;
    }
    if (now == 0)
        delete this;
    return now;
}

uint32_t packetLengthField(const void* bytes) {
    uint32_t v;
    // memcpy avoids reading an unaligned 32-bit word from the caller's bytes.
    std::memcpy(&v, bytes, 4);
    return ntohl(v);
}

CPacket* CPacket::Create(const void* payload, uint32_t n) {
    CPacket* p = new CPacket();
    // E.g. a 10-byte payload gives a length field of 18.
    p->totalLength_ = n + PACKET_HEADER_SIZE;
    p->buffer_.reset(new char[p->totalLength_]());
    p->header_ = reinterpret_cast<uint32_t*>(p->buffer_.get());
    p->body_ = p->buffer_.get() + PACKET_HEADER_SIZE;
    p->bodyLength_ = static_cast<int>(n);
    if (n > 0 && payload)
        std::memcpy(p->body_, payload, n);
    p->header_[0] = htonl(p->totalLength_);
    p->header_[1] = 0;
    return p;
}

bool peekPacketType(const void* bytes, uint32_t n, uint32_t& type) {
    // A frame needs at least one payload byte and a length word equal to n, so an 8-byte header
    // alone is refused.
    if (n <= PACKET_HEADER_SIZE || !bytes || packetLengthField(bytes) != n)
        return false;
    std::memcpy(&type, static_cast<const char*>(bytes) + 4, 4);
    type = ntohl(type);
    return true;
}

CPacket* CPacket::Parse(const void* bytes, uint32_t n) {
    uint32_t type = 0;
    if (!peekPacketType(bytes, n, type))
        return nullptr;
    CPacket* p = new CPacket();
    p->totalLength_ = n;
    p->buffer_.reset(new char[n]);
    std::memcpy(p->buffer_.get(), bytes, n);
    p->header_ = reinterpret_cast<uint32_t*>(p->buffer_.get());
    p->body_ = p->buffer_.get() + PACKET_HEADER_SIZE;
    p->bodyLength_ = static_cast<int>(n - PACKET_HEADER_SIZE);
    return p;
}

CPacket::~CPacket() = default;

void CPacket::SetType(uint32_t type) { header_[1] = htonl(type); }
uint32_t CPacket::GetType() const { return ntohl(header_[1]); }
uint32_t CPacket::GetLength() const { return ntohl(header_[0]); }
