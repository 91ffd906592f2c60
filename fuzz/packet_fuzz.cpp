// CPacket::Parse on any bytes: a frame is accepted exactly when its length word equals the byte
// count (more than the header), and rebuilding it from its type and body gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/core/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    PacketPtr parsed(CPacket::Parse(data, n));
    const bool frame =
        n > PACKET_HEADER_SIZE && (static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                                   static_cast<uint32_t>(data[2]) << 8 | static_cast<uint32_t>(data[3])) == n;
    if (static_cast<bool>(parsed) != frame)
        std::abort();
    if (!parsed)
        return 0;
    if (parsed->GetSize() != n || parsed->GetLength() != n ||
        static_cast<uint32_t>(parsed->GetBodyLength()) != n - PACKET_HEADER_SIZE)
        std::abort();
    PacketPtr rebuilt(CPacket::Create(parsed->GetBody(), static_cast<uint32_t>(parsed->GetBodyLength())));
    rebuilt->SetType(parsed->GetType());
    if (rebuilt->GetSize() != n || std::memcmp(rebuilt->GetData(), data, size) != 0)
        std::abort();
    return 0;
}
