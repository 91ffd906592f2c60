// Datagram sends of the service's SDK event sink and status reports: on the service's own UDP
// socket to the window program's registered address, and to the service's loopback port from the
// process's lasting sender socket (the loop takes internal messages only from this process's
// sockets, and a socket that is still open when the loop reads the datagram).
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

namespace udpsend {

// Sends one datagram on `socketFd`; 0 when sent, otherwise the WinSock error number (10049 when
// nobody is registered at `to` yet).
int sendDatagramOn(int socketFd, const sockaddr_in& to, const void* data, size_t size);

enum class OwnPortResult { Sent, NoSocket, Failed };
// Sends one datagram to 127.0.0.1:port from the process's sender socket; *error gets the WinSock
// error number of a failed send.
OwnPortResult sendDatagramToOwnPort(uint16_t port, const void* data, size_t size, int* error);

} // namespace udpsend
