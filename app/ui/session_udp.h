// Loopback IPv4 datagram sockets for the window program's side of the local protocol, with the
// Windows error numbers its callers log (10040 for a datagram larger than the buffer, 10060 for
// a receive time-out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sessionnet {

struct Ipv4Address {
    uint32_t ip = 0; // host byte order
    uint16_t port = 0;
    static Ipv4Address loopback(uint16_t port) { return {0x7F000001u, port}; }
    bool operator==(const Ipv4Address& o) const { return ip == o.ip && port == o.port; }
};

class UdpSocket {
public:
    // An unbound IPv4 datagram socket; null with the error number on failure.
    static std::unique_ptr<UdpSocket> open(unsigned long& error);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // 0 waits for ever.
    bool setReceiveTimeout(int ms);
    // Bytes sent, or -1 with the error number.
    int sendTo(const void* data, size_t n, const Ipv4Address& to, unsigned long& error);
    // One datagram of at most `capacity` bytes; a longer one is discarded whole (10040).
    int recvFrom(void* buf, size_t capacity, Ipv4Address& from, unsigned long& error);
    int fd() const { return fd_; }

private:
    UdpSocket() = default;
    int fd_ = -1;
};

} // namespace sessionnet
