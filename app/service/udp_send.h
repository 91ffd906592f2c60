// Datagram sends of the service's SDK event sink: on the service's own UDP socket to the window
// program's registered address, and from a socket of its own to the service's loopback port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

namespace udpsend {

// Sends one datagram on `socketFd`; 0 when sent, otherwise the socket error code.
int sendDatagramOn(int socketFd, const sockaddr_in& to, const void* data, size_t size);

enum class OwnPortResult { Sent, NoSocket, Failed };
// Opens a UDP socket, sends one datagram to 127.0.0.1:port and closes it; *error gets the error
// code of a failed send.
OwnPortResult sendDatagramToOwnPort(uint16_t port, const void* data, size_t size, int* error);

} // namespace udpsend
