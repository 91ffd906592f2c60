/*
 * Runs one SDK client and the loopback helpers it offers. A link thread (runLink) tries the relay
 * entries in order, logs in and turns relay lines into Event records queued by post(). The event
 * thread (runEvents) hands each record to the client or session callback with the lock released.
 * Sessions live in sessions_ by id, each with a 32-hex-digit random name offered to the relay.
 * State shared by these threads is guarded by m_, relay writes by writeM_, and starting or
 * stopping the link thread by linkThreadM_. start() needs the Client to be owned by a shared_ptr,
 * and shutdown() must run before destruction.
 */
#include "sdk/lib/client.h"

#include "platform/environment.h"
#include "sdk/net/line_io.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kpsdk {

// Shared by all clients: the link threads set it on connect failure, login timeout, refusal or a
// full relay, and reset it to KP_OK on each successful login.
std::atomic<int> lastAsyncError{0};

namespace {

// Connecting to one relay entry may take this long before the next entry is tried.
constexpr int kConnectTimeoutMs = 5000;
// A relay that accepts the connection but never answers the login is given up after this long:
// within the callers' own 60 s wait, so that a caller whose wait ends finds the reason set.
constexpr int kLoginReplyTimeoutMs = 30000;

// 16 random bytes as 32 lowercase hex digits; an empty string when the kernel gives none, which
// createSession reports as KP_ERR_IO.
std::string randomSessionName() {
    // The kernel's random source directly: a crypto library for 16 bytes would be mapped into
    // every process that loads the SDK.
    unsigned char bytes[16];
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop goes on from `filled`; EINTR is
    // retried, and any other failure or a zero count gives up.
    while (filled < sizeof(bytes)) {
        ssize_t n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        filled += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name;
    // High nibble first, so the byte 0xA7 becomes "a7".
    for (unsigned char b : bytes) {
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name;
}

// Only unsigned decimal text is accepted, with no sign and no blanks. At most 9 digits keeps
// std::stoi in range: 999999999 is below INT_MAX, 2147483647.
bool parseInt(const std::string& text, int* out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoi(text);
    return true;
}

// While the drag server cannot accept for want of descriptors, it looks again after this long or
// as soon as one of its connections closes.
constexpr int kAcceptPauseMs = 200;

// The owner of the peer's end of a loopback TCP connection, by one exact socket-diagnostics
// request on `diagFd` (a NETLINK_SOCK_DIAG socket); false when it cannot be told.
bool tcpPeerUid(int diagFd, int connFd, uid_t* uid) {
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof(local), peerLen = sizeof(peer);
    // Both ends must be IPv4, since the request below is built for AF_INET only.
    if (diagFd < 0 || ::getsockname(connFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(connFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || local.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    // Several drag servers of one process may ask at once.
    static std::atomic<unsigned> sequence{0};
    // Each call gets its own number, so a late answer to another server's request is never taken
    // for this one.
    const unsigned seq = ++sequence;
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.body.sdiag_family = AF_INET;
    message.body.sdiag_protocol = IPPROTO_TCP;
    message.body.idiag_states = ~0u;
    // The socket asked for is the peer's: its own address is the source.
    message.body.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.body.id.idiag_sport = peer.sin_port;
    message.body.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.body.id.idiag_dport = local.sin_port;
    message.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagFd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message)))
        return false;
    // Answers to earlier requests that timed out are passed over.
    for (;;) {
        pollfd wait{diagFd, POLLIN, 0};
        // Waits at most the scaled 1000 ms for each reply; a timeout gives false and leaves that
        // answer to be skipped by a later call.
        if (::poll(&wait, 1, platform::scaledTimeoutMs(1000)) <= 0)
            return false;
        alignas(nlmsghdr) char reply[1024];
        ssize_t n = ::recv(diagFd, reply, sizeof(reply), 0);
        // An interrupted recv goes back to poll rather than reading a reply that is not there.
        if (n < 0 && errno == EINTR)
            continue;
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n)))
            return false;
        if (h->nlmsg_seq != seq)
            continue;
        // A NLMSG_ERROR reply, such as the kernel's "no such socket", also ends here with false.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The reply must name exactly the peer's four-tuple and a real socket inode, or its uid is
        // not used.
        if (m->idiag_family != AF_INET || m->id.idiag_src[0] != peer.sin_addr.s_addr ||
            m->id.idiag_sport != peer.sin_port || m->id.idiag_dst[0] != local.sin_addr.s_addr ||
            m->id.idiag_dport != local.sin_port || m->idiag_inode == 0)
            return false;
        *uid = m->idiag_uid;
        return true;
    }
}

} // namespace

// The client kind is accepted but not kept.
Client::Client(KPHANDLE handle, int /*kind*/) : handle_(handle) {}

Client::~Client() {
    // shutdown() has joined or detached both threads; a still joinable thread here would be a fault.
    if (linkThread_.joinable())
        linkThread_.detach();
    if (eventThread_.joinable())
        eventThread_.detach();
}

// The thread holds a shared_ptr to the client, so the client outlives runEvents. m_ is held while
// the id is stored, and runEvents locks m_ first, so eventThreadId_ is set before any callback
// runs.
void Client::start() {
    std::lock_guard<std::mutex> lock(m_);
    auto self = shared_from_this();
    eventThread_ = std::thread([self] { self->runEvents(); });
    eventThreadId_ = eventThread_.get_id();
}

// Only the first call does the work. Shutting down the tracked descriptors wakes the desktop
// agents and drag servers blocked on them. The notify makes runEvents leave with any queued events
// undelivered.
void Client::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (stopping_)
            return;
        stopping_ = true;
        for (int fd : agentFds_)
            ::shutdown(fd, SHUT_RDWR);
        eventsCv_.notify_all();
    }
    stopLink();
    // Joining from the event thread itself would deadlock, because that thread is inside the
    // callback that called this.
    if (std::this_thread::get_id() == eventThreadId_) {
        // Destroyed from its own callback: the thread ends when that callback returns.
        eventThread_.detach();
    } else if (eventThread_.joinable()) {
        eventThread_.join();
    }
    log("client destroyed");
}

void Client::setLog(std::shared_ptr<SdkLog> log) {
    std::lock_guard<std::mutex> lock(m_);
    log_ = std::move(log);
}

// The log is copied under m_ and written outside it, so a setLog at the same time cannot free the
// log mid-write, and writing never holds m_.
void Client::log(const std::string& text) {
    std::shared_ptr<SdkLog> log;
    {
        std::lock_guard<std::mutex> lock(m_);
        log = log_;
    }
    if (log)
        log->write("client " + std::to_string(handle_) + ": " + text);
}

// The caller must hold m_. Once stopping_ is set, events are dropped, including those linkEnded
// posts during shutdown.
void Client::post(const Event& e) {
    if (stopping_)
        return;
    events_.push_back(e);
    eventsCv_.notify_one();
}

void Client::postClient(int code) {
    std::lock_guard<std::mutex> lock(m_);
    Event e;
    e.code = code;
    post(e);
}

// Callbacks are looked up when an event is delivered, not when it is queued. An event of a session
// destroyed in between is skipped, and a callback set later is used.
void Client::runEvents() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
        eventsCv_.wait(lock, [this] { return stopping_ || !events_.empty(); });
        if (stopping_)
            break;
        Event e = events_.front();
        events_.pop_front();
        KPClientCallback clientCb = nullptr;
        KPSessionCallback sessionCb = nullptr;
        void* user = nullptr;
        if (e.session) {
            auto it = sessions_.find(e.sessionId);
            if (it == sessions_.end() || !it->second->callback)
                continue;
            sessionCb = it->second->callback;
            user = it->second->user;
        } else {
            if (!callback_)
                continue;
            clientCb = callback_;
            user = callbackUser_;
        }
        // These two fields let destroySession wait for a callback of its session; client events
        // record -1.
        delivering_ = true;
        deliveringSession_ = e.session ? e.sessionId : -1;
        // Unlocked during the call, so the callback may call any SDK function, even one that takes
        // m_.
        lock.unlock();
        if (sessionCb)
            sessionCb(e.sessionId, e.code, e.value1, e.value2, user);
        else
            clientCb(handle_, e.code, user);
        lock.lock();
        delivering_ = false;
        idleCv_.notify_all();
    }
}

int Client::setCallback(KPClientCallback callback, void* user) {
    std::lock_guard<std::mutex> lock(m_);
    callback_ = callback;
    callbackUser_ = user;
    return KP_OK;
}

int Client::login(const std::string& address, const std::string& licence) {
    std::vector<Endpoint> endpoints;
    size_t start = 0;
    while (start <= address.size()) {
        size_t end = address.find(';', start);
        if (end == std::string::npos)
            end = address.size();
        std::string entry = address.substr(start, end - start);
        size_t scheme = entry.find("://");
        if (scheme != std::string::npos)
            entry = entry.substr(scheme + 3);
        Endpoint ep;
        if (lineio::parseHostPort(entry, &ep.host, &ep.port))
            endpoints.push_back(ep);
        start = end + 1;
    }
    if (endpoints.empty() || !lineio::isField(licence))
        return KP_ERR_INVALID_ARGUMENT;

    // Held until the new thread starts, so a concurrent login or stopLink cannot interleave with
    // the restart. A running link is stopped first and reports its own end through linkEnded.
    std::lock_guard<std::mutex> threadLock(linkThreadM_);
    {
        std::lock_guard<std::mutex> lock(m_);
        if (stopping_)
            return KP_ERR_INVALID_HANDLE;
        linkStop_ = true;
        if (linkFd_ >= 0)
            ::shutdown(linkFd_, SHUT_RDWR);
    }
    if (linkThread_.joinable())
        linkThread_.join();
    {
        std::lock_guard<std::mutex> lock(m_);
        linkStop_ = false;
    }
    log("login requested to " + address);
    // The thread gets a raw this; shutdown's stopLink joins it before the client goes away.
    linkThread_ = std::thread(&Client::runLink, this, std::move(endpoints), licence);
    return KP_OK;
}

// Passes once a relay connection exists, even before the login has been answered.
int Client::logout() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (linkFd_ < 0)
            return KP_ERR_NOT_LOGGED_IN;
    }
    sendToRelay("LOGOUT");
    // Closing the socket makes the link thread's reader see the link closed, so it runs linkEnded
    // and stops.
    stopLink();
    log("logged out");
    return KP_OK;
}

void Client::stopLink() {
    std::lock_guard<std::mutex> threadLock(linkThreadM_);
    {
        std::lock_guard<std::mutex> lock(m_);
        linkStop_ = true;
        if (linkFd_ >= 0)
            ::shutdown(linkFd_, SHUT_RDWR);
    }
    if (linkThread_.joinable())
        linkThread_.join();
}

// writeM_ keeps lines from interleaving. Because linkEnded takes writeM_ before closing the
// socket, the descriptor read here stays open for the whole send. The lock order is writeM_, then
// m_.
bool Client::sendToRelay(const std::string& line) {
    std::lock_guard<std::mutex> writeLock(writeM_);
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_);
        fd = linkFd_;
    }
    return fd >= 0 && lineio::sendLine(fd, line);
}

// linkStop_ is checked between entries, so a stop request costs at most one connect timeout. If no
// entry answers, only LoginFailed is posted, with no Connected event before it.
void Client::runLink(std::vector<Endpoint> endpoints, std::string licence) {
    int fd = -1;
    std::string where;
    for (const Endpoint& ep : endpoints) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (linkStop_)
                return;
        }
        int err = 0;
        fd = lineio::connectTcp(ep.host, ep.port, platform::scaledTimeoutMs(kConnectTimeoutMs), &err);
        where = ep.host + ":" + std::to_string(ep.port);
        if (fd >= 0)
            break;
        log("relay " + where + " unreachable: " + std::strerror(err));
    }
    if (fd < 0) {
        lastAsyncError = KP_ERR_CONNECT_FAILED;
        postClient(eKPClientEvent_LoginFailed);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        // A stop requested while connecting closes the new socket quietly, with no events.
        if (linkStop_) {
            ::close(fd);
            return;
        }
        linkFd_ = fd;
        Event e;
        e.code = eKPClientEvent_Connected;
        post(e);
    }
    log("connected to relay " + where);
    sendToRelay("LOGIN " + licence);

    lineio::LineReader reader(fd);
    bool answered = false;
    auto deadline =
        std::chrono::steady_clock::now() + platform::scaledTimeout(std::chrono::milliseconds(kLoginReplyTimeoutMs));
    while (true) {
        // Before the login answer, reads wait only until the deadline. If 12000 ms are left,
        // readLine waits up to 12000 ms, then the next pass finds no time left. After the answer,
        // reads block.
        int wait = -1;
        if (!answered) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                log("login timed out");
                lastAsyncError = KP_ERR_LOGIN_TIMEOUT;
                postClient(eKPClientEvent_LoginFailed);
                break;
            }
            wait = static_cast<int>(left.count());
        }
        std::string line;
        lineio::LineReader::Result r = reader.readLine(&line, wait);
        if (r == lineio::LineReader::Timeout)
            continue;
        if (r == lineio::LineReader::Closed)
            break;
        std::vector<std::string> f = lineio::splitFields(line);
        // Only the first LOGIN line counts; later ones go to handleRelayLine, which ignores them.
        if (!answered && f.size() >= 2 && f[0] == "LOGIN") {
            answered = true;
            // "OK" without a usable address counts as a refusal and falls to the last branch.
            if (f[1] == "OK" && f.size() >= 3 && lineio::isField(f[2])) {
                std::vector<std::string> offered;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    // Earlier addresses are kept, so pointers already returned by address() stay
                    // valid until the client is destroyed.
                    addresses_.push_back(f[2]);
                    loggedIn_ = true;
                    lastAsyncError = KP_OK;
                    // The lines are gathered under m_ and sent after it is released. sendToRelay
                    // takes writeM_ before m_, so sending here would reverse that lock order.
                    for (auto& [id, s] : sessions_)
                        offered.push_back("SESSION ADD " + s->name + " " + std::to_string(s->kind));
                    Event e;
                    e.code = eKPClientEvent_LoginSucceeded;
                    post(e);
                }
                log("logged in as " + f[2]);
                // Sessions made under an earlier login are offered again on the new link.
                for (const std::string& o : offered)
                    sendToRelay(o);
            } else if (f[1] == "FULL") {
                // The two events are posted under one lock, so they are queued in this order. The
                // loop goes on until the relay closes the link.
                log("login refused: no free channel");
                lastAsyncError = KP_ERR_NO_FREE_CHANNEL;
                std::lock_guard<std::mutex> lock(m_);
                Event e;
                e.code = eKPClientEvent_NoFreeChannel;
                post(e);
                e.code = eKPClientEvent_LoginFailed;
                post(e);
            } else {
                log("login refused");
                lastAsyncError = KP_ERR_LOGIN_REFUSED;
                postClient(eKPClientEvent_LoginFailed);
            }
            continue;
        }
        handleRelayLine(line);
    }
    linkEnded();
}

// Linear search; the caller holds m_.
Client::Session* Client::findByName(const std::string& name) {
    for (auto& [id, s] : sessions_) {
        if (s->name == name)
            return s.get();
    }
    return nullptr;
}

void Client::handleRelayLine(const std::string& line) {
    std::vector<std::string> f = lineio::splitFields(line);
    if (f.empty())
        return;
    std::lock_guard<std::mutex> lock(m_);
    int value = 0;
    // A JOIN for a session already joined is reported as a kind change. A KIND for one not joined,
    // an unknown name, or a kind that is not a number is ignored.
    if ((f[0] == "JOIN" || f[0] == "KIND") && f.size() >= 3 && parseInt(f[2], &value)) {
        Session* s = findByName(f[1]);
        if (!s || (f[0] == "KIND" && !s->joined))
            return;
        bool joining = f[0] == "JOIN" && !s->joined;
        s->joined = true;
        s->connKind = value;
        Event e;
        e.session = true;
        e.sessionId = s->id;
        e.code = joining ? eKPSessionEvent_OnConnected : eKPSessionEvent_OnConnTypeChanged;
        e.value1 = static_cast<unsigned>(value);
        post(e);
    } else if (f[0] == "LEAVE" && f.size() >= 2) {
        Session* s = findByName(f[1]);
        if (!s || !s->joined)
            return;
        s->joined = false;
        s->connKind = 0;
        Event e;
        e.session = true;
        e.sessionId = s->id;
        e.code = eKPSessionEvent_OnDisconnected;
        post(e);
    } else if (f[0] == "EVENT" && f.size() >= 2 && parseInt(f[1], &value) &&
               (value == eKPClientEvent_NoFreeChannel || value == eKPClientEvent_ChannelCheckFailed)) {
        Event e;
        e.code = value;
        post(e);
    }
}

// writeM_ first, so no send is using the socket while it is closed. Joined sessions are each told
// first, then the client event follows. Clearing loggedIn_ makes createSession refuse, and keeps
// destroySession from sending SESSION DEL.
void Client::linkEnded() {
    {
        std::lock_guard<std::mutex> writeLock(writeM_);
        std::lock_guard<std::mutex> lock(m_);
        ::close(linkFd_);
        linkFd_ = -1;
        loggedIn_ = false;
        for (auto& [id, s] : sessions_) {
            if (!s->joined)
                continue;
            s->joined = false;
            s->connKind = 0;
            Event e;
            e.session = true;
            e.sessionId = id;
            e.code = eKPSessionEvent_OnDisconnected;
            post(e);
        }
        Event e;
        e.code = eKPClientEvent_Disconnected;
        post(e);
    }
    log("relay link ended");
}

int Client::address(const char** out) {
    std::lock_guard<std::mutex> lock(m_);
    if (addresses_.empty())
        return KP_ERR_NOT_LOGGED_IN;
    *out = addresses_.back().c_str();
    return KP_OK;
}

int Client::createSession(int kind, int* id) {
    // Kinds 0 to 13 only.
    if (kind < eKPSessionType_Desktop || kind > eKPSessionType_Sound2)
        return KP_ERR_INVALID_ARGUMENT;
    // Made before taking the lock, since reading the random source may block.
    std::string name = randomSessionName();
    if (name.empty())
        return KP_ERR_IO;
    int newId;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!loggedIn_)
            return KP_ERR_NOT_LOGGED_IN;
        if (sessions_.size() >= KP_MAX_SESSIONS)
            return KP_ERR_TOO_MANY_SESSIONS;
        auto s = std::make_unique<Session>();
        newId = nextSessionId_++;
        s->id = newId;
        s->kind = kind;
        s->name = name;
        sessions_[newId] = std::move(s);
    }
    // If the link ended just now, the send fails silently. The session is still offered again at
    // the next login.
    sendToRelay("SESSION ADD " + name + " " + std::to_string(kind));
    log("session " + std::to_string(newId) + " created, kind " + std::to_string(kind) + ", name " + name);
    *id = newId;
    return KP_OK;
}

int Client::setSessionCallback(int session, KPSessionCallback callback, void* user) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return KP_ERR_INVALID_SESSION;
    it->second->callback = callback;
    it->second->user = user;
    return KP_OK;
}

int Client::sessionName(int session, const char** out) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return KP_ERR_INVALID_SESSION;
    *out = it->second->name.c_str();
    return KP_OK;
}

int Client::sessionConnection(int session, int* connKind, int* localKind) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return KP_ERR_INVALID_SESSION;
    *connKind = it->second->joined ? it->second->connKind : eKPConnType_None;
    if (localKind)
        *localKind = 0;
    return KP_OK;
}

void Client::waitNotDelivering(std::unique_lock<std::mutex>& lock, int session) {
    // On the event thread, the callback in progress belongs to this very thread, so waiting for it
    // to end would never return.
    if (std::this_thread::get_id() == eventThreadId_)
        return;
    idleCv_.wait(lock, [&] { return !delivering_ || deliveringSession_ != session; });
}

int Client::destroySession(int session) {
    std::string name;
    bool linked;
    {
        std::unique_lock<std::mutex> lock(m_);
        auto it = sessions_.find(session);
        if (it == sessions_.end())
            return KP_ERR_INVALID_SESSION;
        name = it->second->name;
        linked = loggedIn_;
        // Erased before the wait, so runEvents starts no new callback of this session. After the
        // wait, none is running.
        sessions_.erase(it);
        // A callback of this session already under way must end before we report success.
        waitNotDelivering(lock, session);
    }
    if (linked)
        sendToRelay("SESSION DEL " + name);
    log("session " + std::to_string(session) + " destroyed");
    return KP_OK;
}

int Client::enumSessions(int* ids, int capacity, int* count) {
    // Copies at most `capacity` ids. A capacity of 0 gives a count of 0.
    if (!ids || capacity < 0)
        return KP_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto& [id, s] : sessions_) {
        if (n >= capacity)
            break;
        ids[n++] = id;
    }
    *count = n;
    return KP_OK;
}

bool Client::trackFd(int fd) {
    std::lock_guard<std::mutex> lock(m_);
    // Refused once stopping has begun. A descriptor tracked after shutdown's sweep would never be
    // shut down, and its server would block for good.
    if (stopping_)
        return false;
    agentFds_.insert(fd);
    return true;
}

void Client::untrackFd(int fd) {
    std::lock_guard<std::mutex> lock(m_);
    agentFds_.erase(fd);
}

int Client::runDesktopAgent(unsigned short port, int agentId) {
    int err = 0;
    int fd = lineio::connectTcp("127.0.0.1", port, platform::scaledTimeoutMs(kConnectTimeoutMs), &err);
    if (fd < 0) {
        log("desktop agent cannot reach port " + std::to_string(port) + ": " + std::strerror(err));
        return KP_ERR_CONNECT_FAILED;
    }
    if (!trackFd(fd)) {
        ::close(fd);
        return KP_ERR_INVALID_HANDLE;
    }
    log("desktop agent " + std::to_string(agentId) + " serving port " + std::to_string(port));
    int result = KP_OK;
    // Blocks until the peer closes, a reply cannot be sent, or shutdown shuts the descriptor. Each
    // of these ends with KP_OK once the hello has gone out.
    if (!lineio::sendLine(fd, "HELLO AGENT " + std::to_string(agentId))) {
        result = KP_ERR_IO;
    } else {
        lineio::LineReader reader(fd);
        std::string line;
        while (reader.readLine(&line, -1) == lineio::LineReader::Line) {
            if (!lineio::sendLine(fd, line == "PING" ? "PONG" : "ERR"))
                break;
        }
    }
    untrackFd(fd);
    ::close(fd);
    log("desktop agent ended");
    return result;
}

int Client::runDragServer(unsigned short port) {
    int err = 0;
    int listenFd = lineio::listenTcp("127.0.0.1", port, nullptr, &err);
    if (listenFd < 0) {
        log("drag server cannot listen on port " + std::to_string(port) + ": " + std::strerror(err));
        return KP_ERR_IO;
    }
    if (!trackFd(listenFd)) {
        ::close(listenFd);
        return KP_ERR_INVALID_HANDLE;
    }
    log("drag server listening on port " + std::to_string(port));
    struct Peer {
        int fd;
        std::unique_ptr<lineio::LineReader> reader;
    };
    std::vector<Peer> peers;
    // Only this server's own user, or root, may end it; who sent a "QUIT" is asked of the kernel.
    const uid_t ownUser = ::geteuid();
    // Opened once up front and reopened in mayQuit while the first attempt fails. With no socket,
    // tcpPeerUid returns false and every QUIT is refused.
    int diagFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    auto mayQuit = [&](int fd) {
        if (diagFd < 0)
            diagFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        uid_t uid = 0;
        // A QUIT from any other user is answered "ERR" like any unknown line.
        return tcpPeerUid(diagFd, fd, &uid) && (uid == ownUser || uid == 0);
    };
    bool quit = false;
    bool ended = false;
    bool acceptPaused = false;
    while (!quit && !ended) {
        std::vector<pollfd> fds;
        // While paused, the listener asks for no events, so the queued connection cannot wake poll
        // at once. The 200 ms timeout, scaled, ends the pause.
        fds.push_back({listenFd, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        for (auto& p : peers)
            fds.push_back({p.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), acceptPaused ? platform::scaledTimeoutMs(kAcceptPauseMs) : -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // An error or hang-up on the listener, as after shutdown, ends the server.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ended = true;
            break;
        }
        // Walks backwards, so erasing a peer does not shift the peers still to be visited. fds[i +
        // 1] matches peers[i] because fds[0] is the listener, and peers accepted in this pass are
        // added only after this loop.
        for (size_t i = peers.size(); i-- > 0;) {
            if (!fds[i + 1].revents)
                continue;
            std::string line;
            bool closed = false;
            // Reads what arrived, then every line already buffered.
            lineio::LineReader::Result r = peers[i].reader->readLine(&line, 0);
            while (r == lineio::LineReader::Line) {
                std::string answer = line == "PING" ? "PONG" : "ERR";
                if (line == "QUIT" && mayQuit(peers[i].fd)) {
                    quit = true;
                    answer = "BYE";
                }
                lineio::sendLine(peers[i].fd, answer);
                // hasLine drains lines already buffered without another read, so a second read
                // never waits on a quiet peer.
                r = peers[i].reader->hasLine() ? peers[i].reader->readLine(&line, 0) : lineio::LineReader::Timeout;
            }
            closed = r == lineio::LineReader::Closed;
            if (closed) {
                ::close(peers[i].fd);
                peers.erase(peers.begin() + static_cast<long>(i));
            }
        }
        // The pass after a pause skips accepting and only clears the flag, so the next poll
        // watches the listener again.
        if (acceptPaused) {
            // A closed connection may have given a descriptor back, or the pause is over: try again.
            acceptPaused = false;
            continue;
        }
        if (fds[0].revents & POLLIN) {
            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                peers.push_back({c, std::make_unique<lineio::LineReader>(c)});
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: the waiting connection stays queued until some
                // come back; the server goes on serving the connections it has.
                acceptPaused = true;
            } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && errno != EPROTO &&
                       errno != EPERM) {
                ended = true;
            }
        }
    }
    if (diagFd >= 0)
        ::close(diagFd);
    for (auto& p : peers)
        ::close(p.fd);
    untrackFd(listenFd);
    ::close(listenFd);
    log(quit ? "drag server told to quit" : "drag server ended");
    return quit ? KP_OK : KP_ERR_LINK_LOST;
}

} // namespace kpsdk
