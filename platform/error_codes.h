// Windows error numbers that the application logic branches on; the layer reports these, socket
// errors through the one errno-to-WinSock mapping below.
#pragma once

namespace platform {

enum WinError : unsigned long {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorInvalidParameter = 87,
    kErrorAlreadyExists = 183,
    kErrorInvalidServiceControl = 1052,
    kErrorServiceRequestTimeout = 1053,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceCannotAcceptControl = 1061,
    kErrorServiceNotActive = 1062,
    kErrorFailedServiceControllerConnect = 1063,
    kErrorServiceExists = 1073,
    kErrorNoAssociation = 1155,
    kErrorTimeout = 1460,
    kErrorCancelled = 1223,
    kWsaEWouldBlock = 10035,
    kWsaEMsgSize = 10040,
    kWsaEAddrInUse = 10048,
    kWsaEAddrNotAvail = 10049,
    kWsaENetUnreach = 10051,
    kWsaEConnReset = 10054,
    kWsaETimedOut = 10060,
    kWsaEConnRefused = 10061,
    kWsaEHostUnreach = 10065,
    kWsaHostNotFound = 11001,
};

// A few errnos mean different things on the two kinds of socket: EAGAIN is a receive time-out on
// our datagram sockets but "would block" on the non-blocking stream socket, and ECONNREFUSED is an
// ICMP port-unreachable (WinSock's reset) on a datagram socket but a refused connect on a stream.
enum class SocketKind { Datagram, Stream };

// The WinSock number of a socket call's errno, for every caller that reports socket errors; an errno
// WinSock has no number for is reported as it stands.
unsigned long socketErrorNumber(int errnoValue, SocketKind kind = SocketKind::Datagram);

} // namespace platform
