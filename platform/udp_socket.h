// IPv4 UDP sockets with the Windows error numbers the callers branch on (10040 for a datagram
// larger than the buffer, 10060 for a receive time-out, 10049 for a send to no address), and a way
// to learn which user and process own the loopback socket a datagram came from.
//
// Loopback is no trust boundary: another user may bind our port on another local address and send
// with source 127.0.0.1. So every socket of ours holds its port on every local address (bound to
// any address, or given its port by its first send, never connected and never with a reuse
// option), and a receiver drops whatever does not come from 127.0.0.1 before it looks at it.
#pragma once

#include "platform/error_codes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace platform {

struct Ipv4Address {
    uint32_t ip = 0; // host byte order
    uint16_t port = 0;
    static constexpr uint32_t kLoopback = 0x7F000001u;
    static Ipv4Address loopback(uint16_t port) { return {kLoopback, port}; }
    // Every local address: a socket bound so holds its port on all of them.
    static Ipv4Address any(uint16_t port) { return {0, port}; }
    bool isLoopback() const { return ip == kLoopback; }
    std::string dotted() const;
    bool operator==(const Ipv4Address& o) const { return ip == o.ip && port == o.port; }
};

class UdpSocket {
public:
    // An unbound IPv4 datagram socket; null with the error number on failure.
    static std::unique_ptr<UdpSocket> open(unsigned long& error);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bind(const Ipv4Address& local, unsigned long& error);
    // The address the socket is bound to (the port the system chose after an implicit bind).
    Ipv4Address localAddress() const;
    // When a datagram of this socket meets a port nobody serves, the next receive fails at once
    // with 10054 instead of waiting out its time-out. Unlike a connected socket, which holds its
    // port on 127.0.0.1 alone, the socket keeps its port on every address.
    bool reportUnservedPorts(unsigned long& error);
    // Lets only datagrams from `sender` into the socket's queue: the kernel drops every other one
    // before it is queued (a socket filter), so what anybody else sends costs the receiver nothing
    // and cannot crowd the sender's datagrams out of a full queue. A later call replaces the
    // filter; datagrams queued before it are left as they are. The filter says nothing of who
    // owns the sending socket: a receiver still asks that of every datagram that passes.
    bool acceptOnlyFrom(const Ipv4Address& sender, unsigned long& error);
    // 0 waits for ever.
    bool setReceiveTimeout(int ms);
    // Room for `bytes` of datagrams in the socket's queue, beyond the system's limit for other
    // users' sockets where the process may go beyond it, else up to that limit. Whether the room
    // asked for was given.
    bool setReceiveQueue(int bytes);
    // Bytes sent, or -1 with the error number. A destination of address or port 0 (nobody
    // registered yet) fails with 10049, as WinSock fails it.
    int sendTo(const void* data, size_t n, const Ipv4Address& to, unsigned long& error);
    // One datagram of at most `capacity` bytes. A longer one is discarded whole and reported as
    // 10040; a time-out is 10060. Bytes received, or -1 with the error number.
    int recvFrom(void* buf, size_t capacity, Ipv4Address& from, unsigned long& error);
    // One datagram of a batch: its sender and its length, or -1 with 10040 for one longer than its
    // buffer (discarded whole).
    struct ReceivedDatagram {
        Ipv4Address from;
        int length = 0;
        unsigned long error = 0;
    };
    // The datagrams waiting now, at most `count` (and at most 64) in one call, the i-th into the
    // `capacity` bytes at buffers + i * capacity. Never waits: 0 when none is waiting. The number
    // read, or -1 with the error number.
    int recvBatch(char* buffers, size_t capacity, ReceivedDatagram* out, size_t count, unsigned long& error);
    int fd() const { return fd_; }

    // The process's one socket for datagrams that get no answer. It stays open for the process's
    // life, so that a receiver that looks its senders up still finds it when it reads the datagram,
    // however late that is. Null with the error number when no socket could be opened.
    static UdpSocket* processSender(unsigned long& error);

private:
    UdpSocket() = default;
    int fd_ = -1;
};

// The owner of the UDP socket that sent a datagram.
struct UdpPeer {
    uid_t uid = 0;
    unsigned long inode = 0;
    // A socket of the calling process's effective user or of root.
    bool ourUserOrRoot() const;
};
// What the kernel said of a sender: the socket it found, no socket bound there (it was closed), or
// nothing, because it could not be asked (no descriptor, a netlink error). The last is neither yes
// nor no: each caller decides what a question without an answer means for it.
enum class PeerLookup { Found, None, Failed };
// The socket on this machine that sent from `sender` to `receiver`, asked of the kernel exactly
// (socket diagnostics over netlink: the one socket a reply from `receiver` to `sender` would reach).
// The cost of one question does not grow with the number of sockets on the machine.
PeerLookup findLocalUdpPeer(const Ipv4Address& sender, const Ipv4Address& receiver, UdpPeer& out);
// The same exact question over one netlink socket kept open, for a receiver that asks for every
// datagram. One finder per thread.
class UdpPeerFinder {
public:
    UdpPeerFinder();
    ~UdpPeerFinder();
    UdpPeerFinder(const UdpPeerFinder&) = delete;
    UdpPeerFinder& operator=(const UdpPeerFinder&) = delete;
    PeerLookup find(const Ipv4Address& sender, const Ipv4Address& receiver, UdpPeer& out);
    // The same question for each of `n` senders (at most kMostAtOnce), asked together: one send
    // carries every question and one read takes every answer, answers[i] and out[i] for
    // senders[i].
    static constexpr size_t kMostAtOnce = 64;
    void findEach(const Ipv4Address* senders, size_t n, const Ipv4Address& receiver, UdpPeer* out, PeerLookup* answers);

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};
// Whether the socket with this inode is open in the calling process (/proc/self/fd links read
// "socket:[inode]").
bool socketInodeIsOurs(unsigned long inode);

} // namespace platform
