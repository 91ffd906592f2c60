#include "tests/support/backend_control.h"

#include <QJsonDocument>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// One HTTP/1.1 exchange with "Connection: close"; the body of a 200 answer, or nothing.
std::optional<std::string> exchange(int port, const std::string& method, const std::string& target,
                                    const std::string& body, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method == "POST")
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        ssize_t w = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += static_cast<size_t>(w);
    }
    std::string answer;
    char buf[8192];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos || answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return std::nullopt;
    std::string head = answer.substr(0, headEnd);
    std::string rest = answer.substr(headEnd + 4);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string out;
        size_t pos = 0;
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
        rest = out;
    }
    return rest;
}

QJsonObject parseObject(const std::optional<std::string>& body) {
    if (!body)
        return QJsonObject();
    return QJsonDocument::fromJson(QByteArray::fromStdString(*body)).object();
}

BackendMessage messageFrom(const QJsonObject& o) {
    BackendMessage m;
    m.index = o.value("index").toInt();
    m.timeMs = static_cast<long long>(o.value("time_ms").toDouble());
    m.connection = o.value("connection").toInt();
    m.type = static_cast<uint32_t>(o.value("type").toDouble());
    m.payload = QByteArray::fromBase64(o.value("payload_base64").toString().toLatin1());
    m.text = o.value("text").toString();
    m.method = o.value("method").toString();
    return m;
}

} // namespace

QJsonObject BackendMessage::json() const {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QJsonObject BackendControl::get(const std::string& pathAndQuery, int timeoutMs) const {
    return parseObject(exchange(port_, "GET", pathAndQuery, std::string(), timeoutMs));
}

QJsonObject BackendControl::post(const std::string& path, const QJsonObject& body, int timeoutMs) const {
    return parseObject(
        exchange(port_, "POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), timeoutMs));
}

void BackendControl::addAccount(const QString& account, const QString& password, const QString& cnMaster) const {
    post("/accounts", QJsonObject{{"account", account}, {"password", password}, {"cnMaster", cnMaster}});
}

bool BackendControl::setLoginMode(const QString& mode, int delayMs) const {
    return post("/login/mode", QJsonObject{{"mode", mode}, {"delay_ms", delayMs}}).value("ok").toBool();
}

bool BackendControl::setServerInfoMode(const QString& mode, int delayMs) const {
    return post("/serverinfo/mode", QJsonObject{{"mode", mode}, {"delay_ms", delayMs}}).value("ok").toBool();
}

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

bool BackendControl::waitAccepted(int count, std::chrono::milliseconds timeout) const {
    int ms = static_cast<int>(timeout.count());
    return get("/tcp/wait_accepted?count=" + std::to_string(count) + "&timeout_ms=" + std::to_string(ms), ms + 5000)
        .value("found")
        .toBool();
}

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

bool BackendControl::shortkey(int cmd, std::optional<int> duration) const {
    QJsonObject b{{"cmd", cmd}};
    if (duration)
        b["duration"] = *duration;
    return post("/tcp/shortkey", b).value("ok").toBool();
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

bool BackendProcess::start(const ScopedEnvironment& env, const std::vector<std::string>& args) {
    std::string portsFile = env.root() + "/backend-ports.json";
    logPath_ = env.root() + "/backend.log";
    std::vector<std::string> all{"--ports-file", portsFile};
    all.insert(all.end(), args.begin(), args.end());
    if (!child_.start(binPath("kpbackend"), all, env.childEnvironment(), logPath_))
        return false;
    QJsonObject ports;
    bool up = waitFor(
        [&] {
            ports = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(portsFile))).object();
            return ports.contains("control") || !child_.running();
        },
        std::chrono::seconds(20));
    if (!up || !ports.contains("control"))
        return false;
    ports_.http = ports.value("http").toInt();
    ports_.tcp = ports.value("tcp").toInt();
    ports_.control = ports.value("control").toInt();
    control_.setPort(ports_.control);
    return true;
}

QString BackendProcess::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(ports_.http);
}

} // namespace testsupport
