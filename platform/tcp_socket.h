// IPv4 TCP client sockets for the window program's link to its server: a non-blocking connect whose
// outcome is read once the socket turns writable, send and receive that never wait, and the WinSock
// error numbers the callers log and branch on (10035 would block, 10054 reset, 10061 refused).
#pragma once

#include "platform/udp_socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class TcpSocket {
public:
    // A non-blocking IPv4 stream socket, closed on exec; null with the error number on failure.
    static std::unique_ptr<TcpSocket> open(unsigned long& error);
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // SO_KEEPALIVE as the system reports it (0 off, else on).
    bool keepAlive(int& value, unsigned long& error) const;
    bool setKeepAlive(bool on, unsigned long& error);
    bool setNoDelay(bool on, unsigned long& error);

    // Starts connecting to `host` (a name or dotted address) at `port`. True when connected at once.
    // False with 10035 while the connect is under way: the descriptor turns writable when it is done
    // and pendingError() then tells how it went. A name that does not resolve fails with 11001.
    bool connect(const std::string& host, uint16_t port, unsigned long& error);
    bool connect(const Ipv4Address& to, unsigned long& error);
    // The socket's pending error (a finished connect's outcome), cleared by reading it; 0 for none.
    unsigned long pendingError() const;

    // Bytes taken, or -1 with the error number (10035 when the send buffer is full). A connection
    // the peer has gone from fails with 10054 and never raises SIGPIPE.
    int send(const void* data, size_t n, unsigned long& error);
    // Bytes read, 0 once the peer has closed, or -1 with the error number (10035 when nothing is
    // there yet, 10054 after a reset). `peek` leaves the bytes in place.
    int recv(void* buf, size_t capacity, unsigned long& error, bool peek = false);
    // Ends the sending side; the peer reads the end of the stream.
    bool shutdownSend(unsigned long& error);

    // For the caller's readiness notifiers; valid for the socket's life.
    int fd() const { return fd_; }

private:
    TcpSocket() = default;
    int fd_ = -1;
};

} // namespace platform
