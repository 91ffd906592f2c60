// A TCP connection that a library opens for us without handing us its socket (the HTTP stack's
// own thread), found among the process's descriptors so that what it has received can be counted
// and the connection cut from outside, whatever that library is busy with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class NewTcpConnection {
public:
    // Notes the sockets the process holds now: the connection followed is one opened later to
    // `port`, at `address` (dotted IPv4 or IPv6 text) unless that is empty.
    NewTcpConnection(uint16_t port, std::string address);

    // Bytes the connection has received so far, head and body alike, as the kernel counts them;
    // -1 while none has been found (it is looked for on each call, also after the one found closed).
    int64_t received();
    // Shuts the connection down both ways: its owner's reads end as if the peer had closed. The
    // descriptor stays its owner's to close, and that close resets the connection.
    void cut();

private:
    // Whether `fd` is still the socket that was found.
    bool stillHeld() const;
    bool find();

    uint16_t port_;
    std::string address_;
    std::vector<uint64_t> before_; // inodes, sorted
    int fd_ = -1;
    uint64_t inode_ = 0;
};

} // namespace platform
