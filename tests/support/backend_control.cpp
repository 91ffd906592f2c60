/*
 * A test-side HTTP/1.1 client that drives a backend process over loopback. Each BackendControl
 * call builds a small JSON request for the control port and reads back the JSON object it answers
 * with, or an empty object on any failure. exchange either opens one connection per request or,
 * after keepConnection(true), reuses one shared connection under a mutex, reconnecting once if the
 * server had dropped it before answering. readAnswer reads one response whose end is given by
 * Content-Length, by chunked encoding or by the close of the stream. BackendProcess::start
 * launches kpbackend with a ports file, waits for it to name its control port, then points its
 * BackendControl there.
 */
#include "tests/support/backend_control.h"

#include <QJsonDocument>
#include <QUrl>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Gives -1 if socket or connect fails. The socket is close-on-exec, so programs the tests start do
// not inherit it.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // Small requests go out at once instead of being held back by Nagle's algorithm. A failing
    // setsockopt is ignored.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Loops because send may write less than asked. MSG_NOSIGNAL turns a write to a closed peer into
// an error return instead of SIGPIPE, and exchange treats that as a stale kept connection.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

// Appends what arrives before the deadline; false at the time-out, on an error or at the end of
// the stream (`closed` then set).
bool receiveMore(int fd, std::string& into, std::chrono::steady_clock::time_point deadline, bool* closed = nullptr) {
    // Time left is recomputed from the one deadline on every call, so all reads for an answer
    // share timeoutMs. With 300 ms left after two reads, poll waits at most 300.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out (0) or error (negative) gives false without setting closed, so only a real
    // end of stream counts as closed.
    if (::poll(&p, 1, left) <= 0)
        return false;
    char buf[8192];
    // 0 means the peer closed. An error is treated the same way and also sets closed.
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
        if (closed)
            *closed = true;
        return false;
    }
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// Casts to unsigned char first, because passing a negative char to tolower is undefined.
std::string lowerCase(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One answer: its body (whatever the status), or nothing. `reusable` says whether the connection
// stands at the start of the next answer: the body had a length and the server did not close.
// `stale`: the server had closed the connection before it answered anything.
std::optional<std::string> readAnswer(int fd, int timeoutMs, bool& reusable, bool* stale = nullptr) {
    // Cleared first so every early return leaves the connection marked not reusable, which makes
    // exchange close it.
    reusable = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string answer;
    size_t headEnd;
    // Reads until the blank line that ends the headers. Body bytes that arrived with them stay in
    // answer and move to rest.
    while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
        bool closed = false;
        if (!receiveMore(fd, answer, deadline, &closed)) {
            // Stale only when the stream ended with no byte at all. A partial answer or a time-out
            // is not stale, so that request is never sent again.
            if (stale)
                *stale = closed && answer.empty();
            return std::nullopt;
        }
    }
    // The status code is not checked, so error bodies are returned like any other.
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return std::nullopt;
    std::string head = lowerCase(answer.substr(0, headEnd));
    std::string rest = answer.substr(headEnd + 4);
    // Headers are matched lowercased and with a leading CRLF, so only the start of a header line
    // matches; the status line always comes before them.
    bool closes = head.find("\r\nconnection: close") != std::string::npos;
    size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". strtoul skips the blank, so
        // "\r\ncontent-length: 42" gives 42.
        size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        while (rest.size() < length) {
            if (!receiveMore(fd, rest, deadline))
                return std::nullopt;
        }
        // Bytes beyond the length belong to a following answer already read, so the connection is
        // not reused. The body is then cut to the length.
        reusable = !closes && rest.size() == length;
        rest.resize(length);
        return rest;
    }
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        // Waits for the last chunk, "0\r\n\r\n", either after earlier chunks or at the start of an
        // empty body. A time-out stops reading and decodes what arrived. reusable stays false.
        while (rest.find("\r\n0\r\n\r\n") == std::string::npos && rest.compare(0, 5, "0\r\n\r\n") != 0) {
            if (!receiveMore(fd, rest, deadline))
                break;
        }
        std::string out;
        size_t pos = 0;
        // Each chunk is a hex size line, its data, then CRLF. For "5\r\nhello\r\n0\r\n\r\n",
        // "hello" is taken and pos moves by 2+5+2 past the size line to the "0" line, which ends
        // the loop.
        while (pos < rest.size()) {
            size_t eol = rest.find("\r\n", pos);
            if (eol == std::string::npos)
                break;
            size_t len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
            if (len == 0)
                break;
            out += rest.substr(eol + 2, len);
            pos = eol + 2 + len + 2;
        }
        return out;
    }
    // Delimited by the end of the stream.
    while (receiveMore(fd, rest, deadline)) {
    }
    // Whatever arrived before the close or the deadline. reusable stays false.
    return rest;
}

// Only POST declares a type and a length. get always passes an empty body, so nothing follows the
// blank line.
std::string requestText(const std::string& method, const std::string& target, const std::string& body, bool keep) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    if (method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return req + "\r\n" + body;
}

// No answer, text that is not JSON, or a top-level array all give an empty object, so callers
// reading "ok" or "found" see false.
QJsonObject parseObject(const std::optional<std::string>& body) {
    if (!body)
        return QJsonObject();
    return QJsonDocument::fromJson(QByteArray::fromStdString(*body)).object();
}

BackendMessage messageFrom(const QJsonObject& o) {
    BackendMessage m;
    m.index = o.value("index").toInt();
    m.timeMs = static_cast<long long>(o.value("time_ms").toDouble());
    m.monoNs = static_cast<long long>(o.value("mono_ns").toDouble());
    m.connection = o.value("connection").toInt();
    m.type = static_cast<uint32_t>(o.value("type").toDouble());
    m.payload = QByteArray::fromBase64(o.value("payload_base64").toString().toLatin1());
    m.text = o.value("text").toString();
    m.method = o.value("method").toString();
    return m;
}

} // namespace

// An empty object when text is not a JSON object.
QJsonObject BackendMessage::json() const {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The shared socket; -1 while none is open.
BackendControl::KeptConnection::~KeptConnection() {
    if (fd >= 0)
        ::close(fd);
}

// Turning on, off or on again drops the previous KeptConnection. Its socket closes when its last
// owner lets go of it.
void BackendControl::keepConnection(bool on) {
    kept_ = on ? std::make_shared<KeptConnection>() : nullptr;
}

std::optional<std::string> BackendControl::exchange(const std::string& method, const std::string& target,
                                                    const std::string& body, int timeoutMs) const {
    bool reusable = false;
    // Without a kept connection, each request gets its own connection with Connection: close,
    // closed after the answer.
    if (!kept_) {
        int fd = connectTo(port_);
        if (fd < 0)
            return std::nullopt;
        std::optional<std::string> answer;
        if (sendAll(fd, requestText(method, target, body, false)))
            answer = readAnswer(fd, timeoutMs, reusable);
        ::close(fd);
        return answer;
    }
    // One request at a time on the shared socket, so answers from different threads cannot
    // interleave.
    std::lock_guard<std::mutex> lock(kept_->mutex);
    std::string req = requestText(method, target, body, true);
    // A kept connection that the server closed meanwhile ends without any answer; only then is
    // the request sent again, on a fresh one (it was never read).
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A connection opened in this attempt is never retried, since it cannot have gone idle and
        // been dropped.
        bool fresh = kept_->fd < 0;
        if (fresh && (kept_->fd = connectTo(port_)) < 0)
            return std::nullopt;
        std::optional<std::string> answer;
        // A failed send on the kept connection counts as stale too.
        bool stale = !sendAll(kept_->fd, req);
        if (!stale)
            answer = readAnswer(kept_->fd, timeoutMs, reusable, &stale);
        // Any answer that leaves the connection unusable closes it, so the next request opens a
        // new one.
        if (!reusable) {
            ::close(kept_->fd);
            kept_->fd = -1;
        }
        // Retries only a stale kept connection. If the server closed an idle socket, attempt 0
        // finds it stale and closes it; attempt 1 connects afresh and returns whatever that gives.
        if (answer || fresh || !stale)
            return answer;
    }
    return std::nullopt;
}

QJsonObject BackendControl::get(const std::string& pathAndQuery, int timeoutMs) const {
    return parseObject(exchange("GET", pathAndQuery, std::string(), timeoutMs));
}

QJsonObject BackendControl::post(const std::string& path, const QJsonObject& body, int timeoutMs) const {
    // The body is compact JSON; a failed exchange gives an empty object.
    return parseObject(
        exchange("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), timeoutMs));
}

void BackendControl::addAccount(const QString& account, const QString& password, const QString& cnMaster) const {
    // The answer is not looked at.
    post("/accounts", QJsonObject{{"account", account}, {"password", password}, {"cnMaster", cnMaster}});
}

// False both when the backend says not ok and when there was no answer.
bool BackendControl::setLoginMode(const QString& mode, int delayMs) const {
    return post("/login/mode", QJsonObject{{"mode", mode}, {"delay_ms", delayMs}}).value("ok").toBool();
}

bool BackendControl::setServerInfoMode(const QString& mode, int delayMs) const {
    return post("/serverinfo/mode", QJsonObject{{"mode", mode}, {"delay_ms", delayMs}}).value("ok").toBool();
}

// Sends only these two fields; setRelay and setSalt post other fields to the same path.
void BackendControl::setSignalServer(const QString& ip, int port) const {
    post("/serverinfo/config", QJsonObject{{"signal_ip", ip}, {"signal_port", port}});
}

void BackendControl::setRelay(const QString& host, int port) const {
    post("/serverinfo/config", QJsonObject{{"p2p_host", host}, {"p2p_port", port}});
}

void BackendControl::setSalt(const QString& salt) const {
    post("/serverinfo/config", QJsonObject{{"salt", salt}});
}

bool BackendControl::setDownloadMode(const QString& mode, int delayMs, int cutAt) const {
    return post("/download/mode", QJsonObject{{"mode", mode}, {"delay_ms", delayMs}, {"cut_at", cutAt}})
        .value("ok")
        .toBool();
}

void BackendControl::putFile(const QString& name, const QByteArray& content) const {
    post("/files", QJsonObject{{"name", name}, {"content_base64", QString::fromLatin1(content.toBase64())}});
}

// Only requests numbered after since are asked for, as a query parameter.
QJsonArray BackendControl::httpRequests(int since) const {
    return get("/http/requests?since=" + std::to_string(since)).value("requests").toArray();
}

QJsonObject BackendControl::tcpState() const {
    return get("/tcp/state");
}

std::vector<BackendMessage> BackendControl::messages(int since) const {
    std::vector<BackendMessage> out;
    for (const QJsonValue& v : get("/tcp/messages?since=" + std::to_string(since)).value("messages").toArray())
        out.push_back(messageFrom(v.toObject()));
    return out;
}

// The method is percent-encoded. The HTTP wait is the server's wait plus 5000 ms, so the server's
// own "not found" reply arrives before this side gives up.
std::optional<BackendMessage> BackendControl::waitForMethod(const QString& method, std::chrono::milliseconds timeout,
                                                            int after) const {
    int ms = static_cast<int>(timeout.count());
    QJsonObject r = get("/tcp/wait?method=" + QUrl::toPercentEncoding(method).toStdString() +
                            "&after=" + std::to_string(after) + "&timeout_ms=" + std::to_string(ms),
                        ms + 5000);
    if (!r.value("found").toBool())
        return std::nullopt;
    return messageFrom(r.value("message").toObject());
}

// Like waitForMethod, matched on the numeric type.
std::optional<BackendMessage> BackendControl::waitForType(uint32_t type, std::chrono::milliseconds timeout,
                                                          int after) const {
    int ms = static_cast<int>(timeout.count());
    QJsonObject r = get("/tcp/wait?type=" + std::to_string(type) + "&after=" + std::to_string(after) +
                            "&timeout_ms=" + std::to_string(ms),
                        ms + 5000);
    if (!r.value("found").toBool())
        return std::nullopt;
    return messageFrom(r.value("message").toObject());
}

// True once the backend reports count accepted connections within the timeout.
bool BackendControl::waitAccepted(int count, std::chrono::milliseconds timeout) const {
    int ms = static_cast<int>(timeout.count());
    return get("/tcp/wait_accepted?count=" + std::to_string(count) + "&timeout_ms=" + std::to_string(ms), ms + 5000)
        .value("found")
        .toBool();
}

// Each frame is sent as its type, as a JSON number, and its payload in base64. delivery and
// splitAt are passed through unchanged.
bool BackendControl::sendFrames(const std::vector<std::pair<uint32_t, QByteArray>>& frames, const QString& delivery,
                                int splitAt) const {
    QJsonArray list;
    for (const auto& [type, payload] : frames)
        list.append(
            QJsonObject{{"type", static_cast<double>(type)}, {"base64", QString::fromLatin1(payload.toBase64())}});
    return post("/tcp/send", QJsonObject{{"frames", list}, {"delivery", delivery}, {"split_at", splitAt}})
        .value("ok")
        .toBool();
}

bool BackendControl::sendOversize(uint32_t type, int size) const {
    return post("/tcp/oversize", QJsonObject{{"type", static_cast<double>(type)}, {"size", size}}).value("ok").toBool();
}

bool BackendControl::sendRaw(const QByteArray& bytes, const QString& delivery, int splitAt) const {
    return post("/tcp/raw", QJsonObject{{"bytes_base64", QString::fromLatin1(bytes.toBase64())},
                                        {"delivery", delivery},
                                        {"split_at", splitAt}})
        .value("ok")
        .toBool();
}

bool BackendControl::requestRemoteControl(const QString& delivery, int splitAt) const {
    return post("/tcp/request_remotecontrol", QJsonObject{{"delivery", delivery}, {"split_at", splitAt}})
        .value("ok")
        .toBool();
}

// Without an answer every field keeps its default. feedback is set only when the backend reports
// found.
TimedRequest BackendControl::requestAndWaitFeedback(std::chrono::milliseconds timeout) const {
    int ms = static_cast<int>(timeout.count());
    QJsonObject r = post("/tcp/request_remotecontrol", QJsonObject{{"wait_feedback_ms", ms}}, ms + 5000);
    TimedRequest t;
    t.sent = r.value("ok").toBool();
    t.after = r.value("after").toInt();
    t.sentNs = static_cast<long long>(r.value("sent_ns").toDouble());
    if (r.value("found").toBool())
        t.feedback = messageFrom(r.value("message").toObject());
    return t;
}

// duration is sent only when given.
bool BackendControl::shortkey(int cmd, std::optional<int> duration) const {
    QJsonObject b{{"cmd", cmd}};
    if (duration)
        b["duration"] = *duration;
    return post("/tcp/shortkey", b).value("ok").toBool();
}

bool BackendControl::flood(int rate, bool read, const QString& kind) const {
    return post("/tcp/flood", QJsonObject{{"kind", kind}, {"rate", rate}, {"read", read}}).value("ok").toBool();
}

QJsonObject BackendControl::stopFlood() const {
    // Posts "{}" and returns the backend's answer as it stands.
    return post("/tcp/flood/stop", {});
}

bool BackendControl::closeConnections() const {
    return post("/tcp/close", {}).value("ok").toBool();
}
bool BackendControl::resetConnections() const {
    return post("/tcp/reset", {}).value("ok").toBool();
}
bool BackendControl::refuse() const {
    return post("/tcp/refuse", {}).value("ok").toBool();
}
bool BackendControl::resume() const {
    return post("/tcp/resume", {}).value("ok").toBool();
}

// The backend writes its chosen ports to the ports file. Its output goes to backend.log in the
// same folder.
bool BackendProcess::start(const ScopedEnvironment& env, const std::vector<std::string>& args) {
    std::string portsFile = env.root() + "/backend-ports.json";
    logPath_ = env.root() + "/backend.log";
    std::vector<std::string> all{"--ports-file", portsFile};
    all.insert(all.end(), args.begin(), args.end());
    if (!child_.start(binPath("kpbackend"), all, env.childEnvironment(), logPath_))
        return false;
    QJsonObject ports;
    // Reads the ports file again until it names a control port or the child ends, for up to 20 s.
    // A file that is missing or half written parses as an empty object, and the read is tried
    // again.
    bool up = waitFor(
        [&] {
            ports = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(portsFile))).object();
            return ports.contains("control") || !child_.running();
        },
        std::chrono::seconds(20));
    // Fails when the child ended without naming a control port.
    if (!up || !ports.contains("control"))
        return false;
    ports_.http = ports.value("http").toInt();
    ports_.tcp = ports.value("tcp").toInt();
    ports_.control = ports.value("control").toInt();
    // Requests go to the control port. The http port serves baseUrl, and the tcp port is only
    // kept.
    control_.setPort(ports_.control);
    return true;
}

QString BackendProcess::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(ports_.http);
}

} // namespace testsupport
