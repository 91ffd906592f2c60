// Tests' handle on the testbed backend (kpbackend): starts it on free ports in the test's state
// folder and drives its JSON control interface (script the services, send frames, wait for messages).
#pragma once

#include "tests/support/test_env.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct BackendMessage {
    int index = 0;
    long long timeMs = 0;
    int connection = 0;
    uint32_t type = 0;
    QByteArray payload; // the raw bytes as they came
    QString text;       // decoded as GB2312
    QString method;
    QJsonObject json() const;
};

// A blocking client of the control interface; each call is one HTTP exchange, so calls may come
// from any thread.
class BackendControl {
public:
    explicit BackendControl(int port = 0) : port_(port) {}
    void setPort(int port) { port_ = port; }
    int port() const { return port_; }

    // One exchange; the reply's JSON object (empty when the exchange failed).
    QJsonObject get(const std::string& pathAndQuery, int timeoutMs = 10000) const;
    QJsonObject post(const std::string& path, const QJsonObject& body, int timeoutMs = 10000) const;

    void addAccount(const QString& account, const QString& password, const QString& cnMaster) const;
    bool setLoginMode(const QString& mode, int delayMs = 0) const;
    bool setServerInfoMode(const QString& mode, int delayMs = 0) const;
    void setSignalServer(const QString& ip, int port) const;
    void setRelay(const QString& host, int port) const;
    void setSalt(const QString& salt) const;
    bool setDownloadMode(const QString& mode, int delayMs = 0, int cutAt = -1) const;
    void putFile(const QString& name, const QByteArray& content) const;
    QJsonArray httpRequests(int since = 0) const;

    QJsonObject tcpState() const;
    std::vector<BackendMessage> messages(int since = 0) const;
    // The first message after `after` with that method, or nothing at the time-out.
    std::optional<BackendMessage> waitForMethod(const QString& method, std::chrono::milliseconds timeout,
                                                int after = 0) const;
    std::optional<BackendMessage> waitForType(uint32_t type, std::chrono::milliseconds timeout, int after = 0) const;
    bool waitAccepted(int count, std::chrono::milliseconds timeout) const;

    // Frames to the client: `delivery` is "normal" (a write per frame), "joined" (one write) or
    // "split" (each frame in two writes cut at `splitAt`).
    bool sendFrames(const std::vector<std::pair<uint32_t, QByteArray>>& frames, const QString& delivery = "normal",
                    int splitAt = 0) const;
    bool sendOversize(uint32_t type, int size) const;
    // Writes `bytes` as they are to the newest connection ("normal", or "split" in two writes at `splitAt`).
    bool sendRaw(const QByteArray& bytes, const QString& delivery = QStringLiteral("normal"), int splitAt = 0) const;
    bool requestRemoteControl(const QString& delivery = "normal", int splitAt = 0) const;
    bool shortkey(int cmd, std::optional<int> duration = std::nullopt) const;
    bool closeConnections() const;
    bool resetConnections() const;
    bool refuse() const;
    bool resume() const;

private:
    int port_;
};

struct BackendPorts {
    int http = 0;
    int tcp = 0;
    int control = 0;
};

// kpbackend as a child process of the test, on free ports, stopped with the object.
class BackendProcess {
public:
    BackendProcess() = default;
    ~BackendProcess() { stop(); }
    // Starts it with `args` and waits for its ports; false when it did not come up.
    bool start(const ScopedEnvironment& env, const std::vector<std::string>& args = {});
    void stop() { child_.stop(); }
    const BackendPorts& ports() const { return ports_; }
    const BackendControl& control() const { return control_; }
    // "http://127.0.0.1:<http port>"
    QString baseUrl() const;
    std::string logPath() const { return logPath_; }

private:
    ChildProcess child_;
    BackendPorts ports_;
    BackendControl control_;
    std::string logPath_;
};

} // namespace testsupport
