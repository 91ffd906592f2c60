/*
 * Serves the relay from one poll loop over two listening sockets and every accepted connection.
 * accept registers a link, readFrom cuts its bytes into lines, and handleLine routes each line by
 * the link's role. Control links get one answer per line from handleControl, unknown links become
 * a client or a supporter by their first word, and clients and supporters go to their own
 * handlers. close only marks and half-closes a link; run closes and erases marked links at the end
 * of each pass, so Conn references stay valid for the whole pass. Delayed login answers wait in
 * pending_ and bound the poll timeout.
 */
#include "testbed/relay/relay_server.h"

#include "sdk/net/line_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The longest unfinished line a link may buffer; more than this without a newline closes the link.
constexpr size_t kMaxLine = 4096;

// Accepts exactly one decimal digit, so "12" and "" are rejected. Callers check the range 1 to 3
// themselves.
bool parseKind(const std::string& text, int* kind) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9')
        return false;
    *kind = text[0] - '0';
    return true;
}

} // namespace

RelayServer::RelayServer(RelayOptions options) : options_(std::move(options)) {}

// Closes every descriptor still held, including links marked closing but not yet erased.
RelayServer::~RelayServer() {
    for (auto& [fd, c] : conns_)
        ::close(fd);
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (controlFd_ >= 0)
        ::close(controlFd_);
}

// A port of 0 lets the bound port come back through port_ and controlPort_. When the control port
// fails, the listening socket stays open until the destructor.
bool RelayServer::open() {
    int err = 0;
    listenFd_ = lineio::listenTcp("127.0.0.1", options_.port, &port_, &err);
    if (listenFd_ < 0) {
        std::fprintf(stderr, "kprelay: cannot listen on port %d: errno %d\n", options_.port, err);
        return false;
    }
    controlFd_ = lineio::listenTcp("127.0.0.1", options_.controlPort, &controlPort_, &err);
    if (controlFd_ < 0) {
        std::fprintf(stderr, "kprelay: cannot listen on control port %d: errno %d\n", options_.controlPort, err);
        return false;
    }
    return true;
}

void RelayServer::run() {
    while (!quit_) {
        // Rebuilt on every pass. Entries 0 and 1 are always the two listening sockets, and the
        // links follow in conns_ order.
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {controlFd_, POLLIN, 0}};
        for (auto& [fd, c] : conns_)
            fds.push_back({fd, POLLIN, 0});
        // Without pending logins poll waits without limit. Otherwise it wakes at the earliest due
        // time: logins due in 300 and 120 ms give 120, and an overdue one gives 0.
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        for (const PendingLogin& p : pending_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
            int ms = left > 0 ? static_cast<int>(left) : 0;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        // Any poll error other than an interrupted call ends the loop, and run returns.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        now = std::chrono::steady_clock::now();
        std::vector<PendingLogin> due;
        // Due logins are moved out before they are answered. answerLogin finds each one by fd and
        // skips links that are gone or closing.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                due.push_back(*it);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (const PendingLogin& p : due)
            answerLogin(p.fd, p.accept);
        // Newly accepted sockets are not in fds, so they are first polled on the next pass.
        if (fds[0].revents & POLLIN)
            accept(listenFd_, Role::Unknown);
        if (fds[1].revents & POLLIN)
            accept(controlFd_, Role::Control);
        // Client links are read before supporter and control links: a supporter (or a test)
        // learns a session's name only after the client offered it, so when both arrive in one
        // wake-up the offer must be handled before the join that depends on it.
        std::vector<int> later;
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto it = conns_.find(fds[i].fd);
            if (it == conns_.end())
                continue;
            Role role = it->second->role;
            if (role == Role::Supporter || role == Role::Control)
                later.push_back(fds[i].fd);
            else
                readFrom(*it->second);
        }
        for (int fd : later) {
            auto it = conns_.find(fd);
            if (it != conns_.end())
                readFrom(*it->second);
        }
        // Links marked by close during this pass are closed and erased only here, after every
        // handler is done with its Conn.
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (it->second->closing) {
                ::close(it->first);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// A failed accept is ignored. Links from the main port start as Unknown and take their role from
// their first line.
void RelayServer::accept(int listenFd, Role role) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->role = role;
    conns_[fd] = std::move(c);
}

// Makes one recv per wake-up, and zero bytes or an error closes the link. Each complete line is
// handled with a trailing CR cut, so CRLF works. The loop stops once a handler has marked the link
// closing.
void RelayServer::readFrom(Conn& c) {
    if (c.closing)
        return;
    char chunk[2048];
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
        close(c);
        return;
    }
    c.buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while (!c.closing && (nl = c.buffer.find('\n')) != std::string::npos) {
        std::string line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        handleLine(c, line);
    }
    if (c.buffer.size() > kMaxLine)
        close(c);
}

// Lines with no fields are ignored. A first word other than LOGIN or SUPPORTER closes an unknown
// link without an answer.
void RelayServer::handleLine(Conn& c, const std::string& line) {
    std::vector<std::string> f = lineio::splitFields(line);
    if (f.empty())
        return;
    if (c.role == Role::Control) {
        send(c, handleControl(f));
        return;
    }
    if (c.role == Role::Unknown) {
        if (f[0] == "LOGIN")
            c.role = Role::Client;
        else if (f[0] == "SUPPORTER")
            c.role = Role::Supporter;
        else {
            close(c);
            return;
        }
    }
    if (c.role == Role::Client)
        handleClient(c, f);
    else
        handleSupporter(c, f);
}

// Every LOGIN counts toward LOGINS, but once the client has an address further LOGINs get no
// answer. A login is accepted only with exactly one argument naming a configured licence. silent
// never answers, delay queues the answer for delayMs, and every other mode answers at once.
void RelayServer::handleClient(Conn& c, const std::vector<std::string>& f) {
    if (f[0] == "LOGIN") {
        ++loginAttempts_;
        if (!c.address.empty())
            return;
        bool accept = f.size() == 2 && options_.licences.count(f[1]) > 0;
        std::printf("kprelay: login attempt %s\n", accept ? "with an accepted licence" : "refused");
        std::fflush(stdout);
        if (options_.mode == "silent")
            return;
        if (options_.mode == "delay") {
            pending_.push_back(
                {c.fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.delayMs), accept});
            return;
        }
        answerLogin(c.fd, accept);
        return;
    }
    // Before a successful login, every line other than LOGIN is ignored.
    if (c.address.empty())
        return;
    // SESSION ADD name [kind] stores or overwrites a session, and a kind that is not a number
    // becomes 0. DEL also sends LEFT session to a supporter joined to that session.
    if (f[0] == "SESSION" && f.size() >= 3 && f[1] == "ADD" && lineio::isField(f[2])) {
        int kind = 0;
        if (f.size() >= 4)
            kind = std::atoi(f[3].c_str());
        c.sessions[f[2]] = kind;
    } else if (f[0] == "SESSION" && f.size() >= 3 && f[1] == "DEL") {
        c.sessions.erase(f[2]);
        if (Conn* s = supporterOf(c.address, f[2]))
            endSupport(*s, "session");
    } else if (f[0] == "LOGOUT") {
        close(c);
    }
}

// The mode is read when the answer is given, so a MODE change during a delay applies to queued
// logins. refuse turns every answer into LOGIN FAIL, and full sends LOGIN FULL only to logins that
// would have been accepted; both close the link. Addresses count up from 100001.
void RelayServer::answerLogin(int fd, bool accept) {
    auto it = conns_.find(fd);
    if (it == conns_.end() || it->second->closing)
        return;
    Conn& c = *it->second;
    if (options_.mode == "refuse")
        accept = false;
    if (options_.mode == "full" && accept) {
        send(c, "LOGIN FULL");
        close(c);
        return;
    }
    if (!accept) {
        send(c, "LOGIN FAIL");
        close(c);
        return;
    }
    c.address = std::to_string(nextAddress_++);
    send(c, "LOGIN OK " + c.address);
    std::printf("kprelay: client %s logged in\n", c.address.c_str());
    std::fflush(stdout);
}

// SUPPORTER needs exactly one argument equal to a nonempty configured key; otherwise the link gets
// FAIL key and is closed. Any other line before authentication closes the link without an answer.
void RelayServer::handleSupporter(Conn& c, const std::vector<std::string>& f) {
    if (f[0] == "SUPPORTER") {
        c.authenticated = f.size() == 2 && !options_.supporterKey.empty() && f[1] == options_.supporterKey;
        send(c, c.authenticated ? "OK" : "FAIL key");
        if (!c.authenticated)
            close(c);
        return;
    }
    if (!c.authenticated) {
        close(c);
        return;
    }
    // Checks run in this order: kind (default 3, one digit from 1 to 3), not already joined, known
    // client and session, no other supporter on the session, a free channel. With every channel
    // taken, the client also gets EVENT 4. On success the client is told before the supporter.
    if (f[0] == "JOIN" && f.size() >= 3) {
        int kind = 3;
        if (f.size() >= 4 && (!parseKind(f[3], &kind) || kind < 1 || kind > 3)) {
            send(c, "FAIL kind");
            return;
        }
        if (!c.joinedClient.empty()) {
            send(c, "FAIL joined");
            return;
        }
        Conn* client = clientByAddress(f[1]);
        if (!client || client->sessions.count(f[2]) == 0) {
            send(c, "FAIL unknown");
            return;
        }
        if (supporterOf(f[1], f[2])) {
            send(c, "FAIL busy");
            return;
        }
        if (joinedCount() >= options_.maxChannels) {
            send(c, "FAIL nochannel");
            send(*client, "EVENT 4");
            return;
        }
        c.joinedClient = f[1];
        c.joinedSession = f[2];
        send(*client, "JOIN " + f[2] + " " + std::to_string(kind));
        send(c, "OK " + std::to_string(kind));
    } else if (f[0] == "KIND" && f.size() >= 2) {
        int kind = 0;
        Conn* client = c.joinedClient.empty() ? nullptr : clientByAddress(c.joinedClient);
        if (!client || !parseKind(f[1], &kind) || kind < 1 || kind > 3) {
            send(c, "FAIL kind");
            return;
        }
        send(*client, "KIND " + c.joinedSession + " " + std::to_string(kind));
        send(c, "OK " + std::to_string(kind));
    } else if (f[0] == "LEAVE") {
        if (c.joinedClient.empty()) {
            send(c, "FAIL idle");
            return;
        }
        if (Conn* client = clientByAddress(c.joinedClient))
            send(*client, "LEAVE " + c.joinedSession);
        c.joinedClient.clear();
        c.joinedSession.clear();
        send(c, "OK");
    } else {
        send(c, "FAIL command");
    }
}

// Returns the one answer line. Commands with too few fields fall through to ERR command.
std::string RelayServer::handleControl(const std::vector<std::string>& f) {
    const std::string& cmd = f[0];
    if (cmd == "PING")
        return "OK";
    if (cmd == "QUIT") {
        quit_ = true;
        return "OK";
    }
    // MODE delay without milliseconds sets a delay of 0.
    if (cmd == "MODE" && f.size() >= 2) {
        static const std::set<std::string> modes{"accept", "refuse", "silent", "delay", "full"};
        if (!modes.count(f[1]))
            return "ERR mode";
        options_.mode = f[1];
        if (f[1] == "delay")
            options_.delayMs = f.size() >= 3 ? std::atoi(f[2].c_str()) : 0;
        return "OK";
    }
    if (cmd == "CLIENTS") {
        std::string out = "OK";
        for (auto& [fd, c] : conns_) {
            if (c->role == Role::Client && !c->address.empty() && !c->closing)
                out += " " + c->address;
        }
        return out;
    }
    if (cmd == "SESSIONS" && f.size() >= 2) {
        Conn* c = clientByAddress(f[1]);
        if (!c)
            return "ERR unknown";
        std::string out = "OK";
        for (auto& [name, kind] : c->sessions)
            out += " " + name + ":" + std::to_string(kind);
        return out;
    }
    if (cmd == "DROP" && f.size() >= 2) {
        Conn* c = clientByAddress(f[1]);
        if (!c)
            return "ERR unknown";
        close(*c);
        return "OK";
    }
    if (cmd == "EVENT" && f.size() >= 3) {
        Conn* c = clientByAddress(f[1]);
        if (!c)
            return "ERR unknown";
        if (f[2] != "4" && f[2] != "5")
            return "ERR event";
        send(*c, "EVENT " + f[2]);
        return "OK";
    }
    // Fails with ERR unknown unless a supporter is joined to that client's session. Only the
    // client is told the new kind.
    if (cmd == "KIND" && f.size() >= 4) {
        Conn* s = supporterOf(f[1], f[2]);
        int kind = 0;
        if (!s)
            return "ERR unknown";
        if (!parseKind(f[3], &kind) || kind < 1 || kind > 3)
            return "ERR kind";
        if (Conn* c = clientByAddress(f[1]))
            send(*c, "KIND " + f[2] + " " + f[3]);
        return "OK";
    }
    if (cmd == "LOGINS")
        return "OK " + std::to_string(loginAttempts_);
    if (cmd == "JOINS")
        return "OK " + std::to_string(joinedCount());
    return "ERR command";
}

// A send on a closing link is dropped, and a failed send closes the link.
void RelayServer::send(Conn& c, const std::string& line) {
    if (!c.closing && !lineio::sendLine(c.fd, line))
        close(c);
}

// A second call does nothing because of the closing flag. A departing client sends LEFT client to
// every supporter joined to it, and a departing supporter sends LEAVE to its client. The
// descriptor stays open until run's cleanup.
void RelayServer::close(Conn& c) {
    if (c.closing)
        return;
    c.closing = true;
    // Half-close: what was queued (a login answer) still reaches the peer.
    ::shutdown(c.fd, SHUT_WR);
    if (c.role == Role::Client && !c.address.empty()) {
        std::printf("kprelay: client %s gone\n", c.address.c_str());
        std::fflush(stdout);
        for (auto& [fd, other] : conns_) {
            if (other->role == Role::Supporter && other->joinedClient == c.address)
                endSupport(*other, "client");
        }
    } else if (c.role == Role::Supporter && !c.joinedClient.empty()) {
        if (Conn* client = clientByAddress(c.joinedClient))
            send(*client, "LEAVE " + c.joinedSession);
        c.joinedClient.clear();
    }
}

void RelayServer::endSupport(Conn& supporter, const std::string& reason) {
    supporter.joinedClient.clear();
    supporter.joinedSession.clear();
    send(supporter, "LEFT " + reason);
}

// Does a linear scan that skips closing links, so a dropped client stops being found at once.
RelayServer::Conn* RelayServer::clientByAddress(const std::string& address) {
    for (auto& [fd, c] : conns_) {
        if (c->role == Role::Client && !c->closing && c->address == address)
            return c.get();
    }
    return nullptr;
}

RelayServer::Conn* RelayServer::supporterOf(const std::string& address, const std::string& session) {
    for (auto& [fd, c] : conns_) {
        if (c->role == Role::Supporter && !c->closing && c->joinedClient == address && c->joinedSession == session)
            return c.get();
    }
    return nullptr;
}

// Counts the channels in use, meaning supporters that are joined and not closing; the JOIN limit
// and the JOINS command both use this count.
int RelayServer::joinedCount() const {
    int n = 0;
    for (auto& [fd, c] : conns_) {
        if (c->role == Role::Supporter && !c->closing && !c->joinedClient.empty())
            ++n;
    }
    return n;
}
