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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct BackendMessage {
    int index = 0;
    long long timeMs = 0;
    long long monoNs = 0; // CLOCK_MONOTONIC when the backend read the frame
    int connection = 0;
    uint32_t type = 0;
    QByteArray payload; // the raw bytes as they came
    QString text;       // decoded as GB2312
    QString method;
    QJsonObject json() const;
};

// A remote-control request as the backend timed it: the index of the last message before it, the
// monotonic time of its write, and the feedback that followed (its monoNs is when it was read).
struct TimedRequest {
    bool sent = false;
    int after = 0;
    long long sentNs = 0;
    std::optional<BackendMessage> feedback;
};

// A blocking client of the control interface; each call is one HTTP exchange, so calls may come
// from any thread. With keepConnection(true) all exchanges go in turn over one kept connection
// (for long runs that must not pay a connect per call).
class BackendControl {
public:
    explicit BackendControl(int port = 0) : port_(port) {}
    void setPort(int port) { port_ = port; }
    int port() const { return port_; }
    void keepConnection(bool on);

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
    // The request and, in the same exchange, the wait for its feedback_request.
    TimedRequest requestAndWaitFeedback(std::chrono::milliseconds timeout) const;
    bool shortkey(int cmd, std::optional<int> duration = std::nullopt) const;
    // Short-cut commands (`kind` "shortkey") or remote-control requests ("request") for another
    // device, `rate` frames a second, to the newest connection, which the backend reads no more
    // unless `read`; stopFlood ends it and answers what it wrote ("frames", "bytes") and, when it
    // read, how many frames came back ("answers"). tcpState()'s "flood" tells the same while it
    // runs ("running").
    bool flood(int rate, bool read, const QString& kind = QStringLiteral("shortkey")) const;
    QJsonObject stopFlood() const;
    bool closeConnections() const;
    bool resetConnections() const;
    bool refuse() const;
    bool resume() const;

private:
    std::optional<std::string> exchange(const std::string& method, const std::string& target, const std::string& body,
                                        int timeoutMs) const;

    struct KeptConnection {
        std::mutex mutex;
        int fd = -1;
        ~KeptConnection();
    };
    int port_;
    std::shared_ptr<KeptConnection> kept_;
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
    BackendControl& control() { return control_; }
    // "http://127.0.0.1:<http port>"
    QString baseUrl() const;
    std::string logPath() const { return logPath_; }

private:
    ChildProcess child_;
    BackendPorts ports_;
    BackendControl control_;
    std::string logPath_;
};

// The two ways the communication server meets a flood of the program's answers, as cases of a
// parameterized test: it reads them, or it reads nothing and lets them pile up.
struct ServerReadingCase {
    const char* name; // the case's name in the test's name
    const char* what;
    bool serverReads;
};
inline constexpr ServerReadingCase kServerReadingCases[] = {
    {"TheServerReads", "the server reads", true}, {"TheServerReadsNothing", "the server reads nothing", false}};

// The most a program's log may grow during a flood of `seconds`. The logger writes at most 100 lines
// of a statement per period (0.5 s at the road's time scale, 1 s at the first generation's), so the
// growth is bounded per second however many frames come: 512 KiB a second, three times the 170 KB
// a second that the fastest of the floods writes, plain or sanitized.
inline double floodLogLimit(double seconds) {
    return static_cast<double>(512LL << 10) * seconds;
}

} // namespace testsupport
