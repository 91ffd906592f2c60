/*
 * Turns a socket call's errno into the WinSock number that callers report, with EAGAIN and
 * ECONNREFUSED read differently for datagram and stream sockets.
 */
#include "platform/error_codes.h"

#include <cerrno>

namespace platform {

unsigned long socketErrorNumber(int e, SocketKind kind) {
    const bool stream = kind == SocketKind::Stream;
    switch (e) {
    case 0:
        return kErrorSuccess;
    case EAGAIN: // EWOULDBLOCK is the same number here
        return stream ? kWsaEWouldBlock : kWsaETimedOut;
    case EINPROGRESS: // WinSock reports a non-blocking connect under way as "would block"
    case EALREADY:
        return kWsaEWouldBlock;
    // For example, ECONNREFUSED gives 10054 on a datagram socket but 10061 on a stream.
    case ECONNREFUSED:
        return stream ? kWsaEConnRefused : kWsaEConnReset;
    case ECONNRESET:
    case EPIPE:
        return kWsaEConnReset;
    case ETIMEDOUT:
        return kWsaETimedOut;
    case EMSGSIZE:
        return kWsaEMsgSize;
    case EADDRINUSE:
        return kWsaEAddrInUse;
    case EADDRNOTAVAIL:
        return kWsaEAddrNotAvail;
    case ENETUNREACH:
        return kWsaENetUnreach;
    case EHOSTUNREACH:
        return kWsaEHostUnreach;
    // An errno without a case here is returned unchanged.
    default:
        return static_cast<unsigned long>(e);
    }
}

} // namespace platform
