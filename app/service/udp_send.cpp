/*
 * Sends datagrams for the service in two ways: on a given socket to a sockaddr_in, or to a
 * loopback port from the process's shared sender socket. Failures become an error number or a
 * result code.
 */
#include "app/service/udp_send.h"

#include "platform/udp_socket.h"

#include <arpa/inet.h>

namespace udpsend {

int sendDatagramOn(int socketFd, const sockaddr_in& to, const void* data, size_t size) {
    // sockaddr_in holds the address and port in network byte order, while the platform address
    // takes host order, so both are converted.
    platform::Ipv4Address address{ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)};
    unsigned long error = 0;
    if (platform::sendDatagram(socketFd, data, size, address, error) < 0)
        return static_cast<int>(error);
    return 0;
}

OwnPortResult sendDatagramToOwnPort(uint16_t port, const void* data, size_t size, int* error) {
    unsigned long err = 0;
    platform::UdpSocket* sender = platform::UdpSocket::processSender(err);
    if (!sender)
        return OwnPortResult::NoSocket;
    if (sender->sendTo(data, size, platform::Ipv4Address::loopback(port), err) < 0) {
        if (error)
            *error = static_cast<int>(err);
        return OwnPortResult::Failed;
    }
    return OwnPortResult::Sent;
}

} // namespace udpsend
