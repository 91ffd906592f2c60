/*
 * Relays each local TCP connection to a fixed internal port, one thread per connection, rewriting
 * only the request line of the first request on it. start binds and launches the accept thread;
 * acceptLoop hands each accepted socket to a new relay thread kept in relays_ under mutex_; stop
 * sets stopping_, which every loop checks at least each 200 ms, then joins the accept thread and
 * every relay. Bytes after the first line pass through untouched, so later requests on a
 * kept-alive connection are not rewritten.
 */
#include "testbed/backend/http_front.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace backend {

namespace {

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and a zero or failed send ends with false.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// "GET /a?x=1?y=2 HTTP/1.1" -> "GET /a?x=1&y=2 HTTP/1.1"; only the target of the request line changes.
void rewriteRequestLine(std::string& head) {
    // The target lies between the first space and the next one, or the line end; with no line end,
    // or no space on the first line, nothing changes.
    size_t lineEnd = head.find("\r\n");
    size_t targetStart = head.find(' ');
    if (lineEnd == std::string::npos || targetStart == std::string::npos || targetStart > lineEnd)
        return;
    size_t targetEnd = head.find(' ', targetStart + 1);
    if (targetEnd == std::string::npos || targetEnd > lineEnd)
        targetEnd = lineEnd;
    // The first '?' of the target stays, so only later ones become separators.
    size_t first = head.find('?', targetStart);
    if (first == std::string::npos || first >= targetEnd)
        return;
    for (size_t i = first + 1; i < targetEnd; ++i) {
        if (head[i] == '?')
            head[i] = '&';
    }
}

} // namespace

HttpFront::~HttpFront() {
    stop();
}

bool HttpFront::start(int port, int target) {
    target_ = target;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    // SO_REUSEADDR lets a restart bind a fixed port still held by connections in TIME_WAIT.
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // With port 0 the kernel picks the port; getsockname reads it back for port().
    socklen_t len = sizeof(a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void HttpFront::stop() {
    // Never started, or already stopped: nothing to join, so stop may be called twice.
    if (!acceptThread_.joinable())
        return;
    stopping_ = true;
    // The accept thread is joined before relays_ is taken, so no relay thread can be added after
    // the swap.
    acceptThread_.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        relays.swap(relays_);
    }
    // Each relay sees stopping_ within one 200 ms poll and then closes both its sockets.
    for (std::thread& t : relays)
        t.join();
    ::close(listenFd_);
    listenFd_ = -1;
}

void HttpFront::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 200 ms time-out bounds how long stop waits for this loop to see stopping_.
        if (::poll(&p, 1, 200) <= 0)
            continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Relay threads are not joined as they finish; they stay in relays_ until stop.
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void HttpFront::relay(int client) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    // When the internal server cannot be reached the client is closed without an answer.
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(client);
        if (upstream >= 0)
            ::close(upstream);
        return;
    }
    // The first request line is held back until it is complete, then rewritten; the rest flows as is.
    std::string head;
    bool headDone = false;
    bool clientOpen = true;
    bool upstreamOpen = true;
    char buf[16384];
    while (!stopping_ && (clientOpen || upstreamOpen)) {
        pollfd fds[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                         {upstream, static_cast<short>(upstreamOpen ? POLLIN : 0), 0}};
        int r = ::poll(fds, 2, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n <= 0) {
                clientOpen = false;
                // A client that closes before a whole line sends what it had, unrewritten; SHUT_WR
                // then tells the server the request is over while its answer can still come back.
                if (!headDone && !head.empty())
                    writeAll(upstream, head.data(), head.size());
                ::shutdown(upstream, SHUT_WR);
            } else if (!headDone) {
                head.append(buf, static_cast<size_t>(n));
                // The 8192-byte limit keeps a line with no CRLF from being held for ever; past it
                // the head is sent, and rewriteRequestLine leaves it as it is when it finds no
                // line end.
                if (head.find("\r\n") != std::string::npos || head.size() > 8192) {
                    rewriteRequestLine(head);
                    headDone = true;
                    if (!writeAll(upstream, head.data(), head.size()))
                        break;
                }
            } else if (!writeAll(upstream, buf, static_cast<size_t>(n))) {
                break;
            }
        }
        if (fds[1].revents) {
            ssize_t n = ::recv(upstream, buf, sizeof(buf), 0);
            if (n <= 0)
                break; // the server ended (or broke off) its answer: the client sees the same
            if (!writeAll(client, buf, static_cast<size_t>(n)))
                break;
        }
    }
    ::close(upstream);
    ::close(client);
}

} // namespace backend
