#include "app/core/httpclient.h"
#include "app/core/network.h"
#include "app/core/update_manifest.h"
#include "platform/environment.h"
#include "tests/support/qt_app.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A local backend on a thread: /ok answers at once, /missing with 404, /silent not until released.
class LocalServer {
public:
    explicit LocalServer(const char* host = "127.0.0.1") {
        server_.Post("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(m_);
                body_ = req.body;
                contentType_ = req.get_header_value("Content-Type");
            }
            res.set_content("{\"code\":0,\"msg\":\"\xe6\x88\x90\xe5\x8a\x9f\"}", "application/json");
        });
        server_.Post("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nope", "text/plain");
        });
        server_.Post("/silent", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        port_ = server_.bind_to_any_port(host);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop that comes before the thread listens is not heard, and the thread would then
        // wait in accept for ever: the fixture goes on once the server runs.
        running_ = testsupport::waitFor([this] { return server_.is_running(); }, std::chrono::seconds(30));
    }
    ~LocalServer() {
        {
            std::lock_guard<std::mutex> lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    bool running() const { return running_; }
    int port() const { return port_; }
    QString url(const char* path) const { return QString("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    std::string body() {
        std::lock_guard<std::mutex> lock(m_);
        return body_;
    }
    std::string contentType() {
        std::lock_guard<std::mutex> lock(m_);
        return contentType_;
    }

private:
    httplib::Server server_;
    int port_ = -1;
    bool running_ = false;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::string body_;
    std::string contentType_;
};

// Waits for `fd` to be ready for `events`, a slice at a time so that a server's stop is heard.
bool readyUnlessStopped(int fd, short events, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

// What the login servers below share: a listening socket on a loopback port of the system's
// choosing, a thread that serves one connection on it, and what that connection came to: whether
// the client closed it and how many bytes were sent. A server starts the thread in its constructor
// and stops it in its destructor, before its own members go.
class RawServer {
public:
    QString url() const { return QString("http://127.0.0.1:%1/remoteLogin.aspx").arg(port_); }
    bool peerClosed() const { return peerClosed_; }
    int64_t sent() const { return sent_; }

protected:
    RawServer() : listener_(testsupport::loopbackSocket(SOCK_STREAM, 4, port_)) {}
    ~RawServer() { ::close(listener_); }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    bool ready(int fd, short events) { return readyUnlessStopped(fd, events, stop_); }
    // Takes the one connection, reads its request and sends `head`: the connection, or -1 when it
    // did not come to that.
    int answer(const std::string& head) {
        if (!ready(listener_, POLLIN))
            return -1;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return -1;
        char request[4096];
        if (ready(fd, POLLIN) && ::recv(fd, request, sizeof request, 0) > 0 &&
            (head.empty() || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0))
            return fd;
        ::close(fd);
        return -1;
    }
    // Sends what of `bytes` the connection takes and counts it; false, the client gone, when it
    // takes nothing.
    bool sendCounted(int fd, const std::string& bytes) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            peerClosed_ = true;
            return false;
        }
        sent_ += n;
        return true;
    }
    // Sent what it had: it only holds the connection open, notes when the client lets go, and
    // closes it at the end.
    void holdOpen(int fd) {
        char buf[4096];
        while (!peerClosed_ && ready(fd, POLLIN)) {
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                peerClosed_ = true;
        }
        ::close(fd);
    }

    uint16_t port_ = 0;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> peerClosed_{false};
    std::atomic<int64_t> sent_{0};
};

// A login server that answers 200 and then keeps sending body bytes, up to `cap` in all, and
// holds the connection open after that.
class FloodServer : public RawServer {
public:
    // `announced` > 0 sends that Content-Length; otherwise the body runs until the connection ends.
    FloodServer(int64_t cap, int64_t announced = 0) : cap_(cap), announced_(announced) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodServer() { stop(); }

private:
    void serve() {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (announced_ > 0)
            head += "Content-Length: " + std::to_string(announced_) + "\r\n";
        head += "Connection: close\r\n\r\n";
        const int fd = answer(head);
        if (fd < 0)
            return;
        const std::string chunk(64 * 1024, ' ');
        while (sent_ < cap_ && ready(fd, POLLOUT)) {
            if (!sendCounted(fd, chunk))
                break;
        }
        holdOpen(fd);
    }

    int64_t cap_;
    int64_t announced_;
};

// A login server that sends `answer` whole and then closes the connection.
class ExactServer : public RawServer {
public:
    explicit ExactServer(std::string answer) : answer_(std::move(answer)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ExactServer() { stop(); }

protected:
    // `reset`: the connection ends with a reset instead of a close once all is sent.
    ExactServer(std::string answer, bool reset) : answer_(std::move(answer)), reset_(reset) {
        thread_ = std::thread([this] { serve(); });
    }

private:
    void serve() {
        const int fd = answer(std::string());
        if (fd < 0)
            return;
        size_t done = 0;
        while (done < answer_.size() && ready(fd, POLLOUT)) {
            if (!sendCounted(fd, answer_.substr(done, 64 * 1024)))
                break;
            done = static_cast<size_t>(sent_.load());
        }
        if (reset_) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
    }

    const std::string answer_;
    const bool reset_ = false;
};

// A login server that sends the start of an answer and then resets the connection.
class ResetServer : public ExactServer {
public:
    explicit ResetServer(std::string start) : ExactServer(std::move(start), true) {}
};

// A login server whose answer never gets past its head: after the status line it sends header
// lines, as fast as they are taken or one every `pause`, up to `cap` bytes, and then holds the
// connection open.
class EndlessHeadServer : public RawServer {
public:
    EndlessHeadServer(int64_t cap, std::chrono::milliseconds pause) : cap_(cap), pause_(pause) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessHeadServer() { stop(); }

private:
    // Whether the client has closed its end (a read gives 0 or fails); does not wait.
    bool clientGone(int fd) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    void serve() {
        const int fd = answer("HTTP/1.1 200 OK\r\n");
        if (fd < 0)
            return;
        // Many short lines in one send when flooding, one line at a time when trickling.
        const std::string line = "X-Pad: " + std::string(56, 'a') + "\r\n";
        std::string block;
        for (int i = 0; i < (pause_.count() > 0 ? 1 : 1024); ++i)
            block += line;
        while (sent_ < cap_ && !stop_) {
            if (pause_.count() > 0) {
                // A trickle: the pause is also when a closed connection is noticed.
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(pause_.count())) > 0 && clientGone(fd)) {
                    peerClosed_ = true;
                    break;
                }
            } else {
                // Flooding: room to send, or the client has let go.
                short got = 0;
                while (!stop_ && got == 0) {
                    pollfd p{fd, POLLOUT | POLLIN, 0};
                    if (::poll(&p, 1, 50) > 0)
                        got = p.revents;
                }
                if ((got & (POLLIN | POLLHUP | POLLERR)) && clientGone(fd)) {
                    peerClosed_ = true;
                    break;
                }
                if (!(got & POLLOUT))
                    continue;
            }
            if (!sendCounted(fd, block))
                break;
        }
        holdOpen(fd);
    }

    int64_t cap_;
    std::chrono::milliseconds pause_;
};

// The login and update.ini on one host and port, as the built-in settings have them, each
// connection on a thread of its own. The login's answer never gets past its head: after the status
// line, header lines as fast as they are taken (`endless`), or nothing more. Its head goes on only
// once update.ini's answer is under way, and update.ini's second half goes out only once the
// client has let the login's connection go: the manifest's connection is open throughout the
// login's, before and after the cut.
class SharedPortServer {
public:
    static constexpr int64_t kLoginCap = 512ll * 1024 * 1024;

    explicit SharedPortServer(bool endless)
        : endless_(endless), listener_(testsupport::loopbackSocket(SOCK_STREAM, 8, port_)) {
        for (int i = 0; i < 2000; ++i)
            manifest_ += "line " + std::to_string(i) + "\n";
        accepter_ = std::thread([this] { acceptLoop(); });
    }
    ~SharedPortServer() {
        stop_ = true;
        accepter_.join();
        for (std::thread& t : handlers_)
            t.join();
        ::close(listener_);
    }
    QString loginUrl() const { return QString("http://127.0.0.1:%1/remoteLogin.aspx").arg(port_); }
    QString manifestUrl() const { return QString("http://127.0.0.1:%1/update.ini").arg(port_); }
    const std::string& manifest() const { return manifest_; }
    bool loginClosed() const { return loginClosed_; }
    int64_t loginSent() const { return loginSent_; }
    // Run on the server's thread once the login's request has come.
    std::function<void()> onLogin;

private:
    bool ready(int fd, short events) { return readyUnlessStopped(fd, events, stop_); }
    // Whether the client has closed its end; does not wait.
    static bool clientGone(int fd) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    void acceptLoop() {
        while (ready(listener_, POLLIN)) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                handlers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && ready(fd, POLLIN)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        if (request.rfind("POST /remoteLogin.aspx", 0) == 0)
            login(fd);
        else if (request.rfind("GET /update.ini", 0) == 0)
            manifestAnswer(fd);
        ::close(fd);
    }
    void login(int fd) {
        const std::string status = "HTTP/1.1 200 OK\r\n";
        if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) <= 0)
            return;
        if (onLogin)
            onLogin();
        while (!manifestUnderWay_ && !stop_ && !clientGone(fd)) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        std::string block;
        for (int i = 0; i < 1024; ++i)
            block += "X-Pad: " + std::string(56, 'a') + "\r\n";
        while (!stop_) {
            pollfd p{fd, static_cast<short>(POLLIN | (endless_ && loginSent_ < kLoginCap ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && clientGone(fd))
                break;
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                loginSent_ += n;
            }
        }
        loginClosed_ = !stop_;
    }
    void manifestAnswer(int fd) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(manifest_.size()) +
            "\r\n\r\n";
        const size_t half = manifest_.size() / 2;
        if (!sendAll(fd, head + manifest_.substr(0, half)))
            return;
        manifestUnderWay_ = true;
        while (!loginClosed_ && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && clientGone(fd))
                return;
        }
        if (!sendAll(fd, manifest_.substr(half)))
            return;
        // The client closes once it has the whole answer.
        while (!stop_ && !clientGone(fd)) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }
    bool sendAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size() && ready(fd, POLLOUT)) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return done == bytes.size();
    }

    const bool endless_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::string manifest_;
    std::thread accepter_;
    std::vector<std::thread> handlers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> manifestUnderWay_{false};
    std::atomic<bool> loginClosed_{false};
    std::atomic<int64_t> loginSent_{0};
};

// The version check as the program runs it, update.ini fetched on a thread of its own, started
// once the login's request has reached `server`. Its socket may take any descriptor number; here
// it takes lower ones than the login's, as after files closed meanwhile.
class VersionCheck {
public:
    explicit VersionCheck(SharedPortServer& server) : server_(server) {
        for (int i = 0; i < 16; ++i)
            spare_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        server.onLogin = [this] {
            for (int fd : spare_)
                ::close(fd);
            spare_.clear();
            thread_ =
                std::thread([this] { result_ = Utils::Network::downloadTinyFile(server_.manifestUrl(), QString()); });
        };
    }
    ~VersionCheck() {
        join();
        for (int fd : spare_)
            ::close(fd);
    }
    // Its result once it has ended.
    int join() {
        if (thread_.joinable())
            thread_.join();
        return result_;
    }
    bool gotTheWholeManifest() const {
        const std::string got = testsupport::readFile(Utils::UpdateManifest::manifestPath().toStdString());
        return got == server_.manifest();
    }

private:
    SharedPortServer& server_;
    std::vector<int> spare_;
    std::thread thread_;
    std::atomic<int> result_{-100};
};

// The process' peak resident size since the last reset, in KiB.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ensureCoreApplication(); }
    void SetUp() override { ASSERT_TRUE(server_.running()); }
    testsupport::ScopedEnvironment env_;
    LocalServer server_;
};

int status(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

TEST_F(HttpClientTest, ReplyInTimeGivesStatusAndBody) {
    QObject owner;
    HttpClient* client = HttpClient::create(&owner);
    EXPECT_EQ(client->parent(), &owner);
    bool timedOut = true;
    const QString body = QString::fromUtf8("{\"acount\":\"\xe7\x8e\xa9\xe5\xae\xb6\",\"password\":\"x\"}");
    QNetworkReply* reply = client->syncPost(server_.url("/ok"), body, timedOut, 20000);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(status(reply), 200);
    EXPECT_EQ(QString::fromUtf8(reply->readAll()),
              QString::fromUtf8("{\"code\":0,\"msg\":\"\xe6\x88\x90\xe5\x8a\x9f\"}"));
    EXPECT_EQ(server_.body(), body.toUtf8().toStdString());
    EXPECT_EQ(server_.contentType(), "application/json");

    // The reply lives as long as the client, and the client as long as its owner.
    QPointer<QNetworkReply> kept(reply);
    QPointer<HttpClient> keptClient(client);
    EXPECT_TRUE(kept);
    delete client;
    EXPECT_FALSE(kept);
    EXPECT_FALSE(keptClient);
}

TEST_F(HttpClientTest, ErrorStatusEndsTheWaitLikeAReply) {
    QObject owner;
    bool timedOut = true;
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(server_.url("/missing"), "{}", timedOut, 20000);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status(reply), 404);
}

TEST_F(HttpClientTest, SilentServerSetsTheTimedOutFlag) {
    QObject owner;
    bool timedOut = false;
    QPointer<HttpClient> client(HttpClient::create(&owner));
    const auto begin = std::chrono::steady_clock::now();
    QNetworkReply* reply = client->syncPost(server_.url("/silent"), "{}", timedOut, 300);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(reply);
    EXPECT_TRUE(timedOut);
    // The caller's time is the wait: a coarse timer would end it early.
    EXPECT_GE(took, std::chrono::milliseconds(platform::scaledTimeoutMs(300)));
    EXPECT_TRUE(reply->isFinished()) << "a timed-out request is aborted";
    // ... and the client with its reply is freed without waiting for the owner.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return client.isNull();
        },
        std::chrono::seconds(10)));
}

// A server that keeps sending its answer: the wait ends when the body passes the limit, long
// before the time-out, the connection is closed and the memory taken stays far below what was sent.
TEST_F(HttpClientTest, EndlessReplyIsCutOffAtTheLimit) {
    struct Case {
        const char* name;
        int64_t announced;
    };
    const Case cases[] = {{"no length", 0}, {"honest length above the limit", 512ll * 1024 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int64_t kSent = 512ll * 1024 * 1024;
        FloodServer flood(kSent, c.announced);
        QObject owner;
        bool timedOut = true;
        resetPeakResident();
        const long before = peakResidentKiB();
        QNetworkReply* reply = HttpClient::create(&owner)->syncPost(flood.url(), "{}", timedOut, 120000);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(timedOut) << "the limit, not the time-out, ends the wait";
        EXPECT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
        EXPECT_LE(reply->bytesAvailable(), HttpClient::kMaxReplyBytes);
        EXPECT_TRUE(testsupport::waitFor([&] { return flood.peerClosed(); }, std::chrono::seconds(30)))
            << "sent " << flood.sent();
        EXPECT_LT(flood.sent(), kSent);
        // Generous: a few limits' worth, where keeping the body would take the whole 512 MiB.
        EXPECT_LT(peakResidentKiB() - before, 96 * 1024) << "sent " << flood.sent();
    }
}

// A server that resets the connection in the middle of its answer, head or body: the wait ends at
// once, with an error and without the status the head may have given.
TEST_F(HttpClientTest, AResetInTheMiddleOfTheAnswerEndsTheWaitAsAFailure) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n";
    for (const std::string& start : {head, head + "\r\n{\"code\":"}) {
        SCOPED_TRACE(start);
        ResetServer server(start);
        QObject owner;
        bool timedOut = true;
        QNetworkReply* reply = HttpClient::create(&owner)->syncPost(server.url(), "{}", timedOut, 60000);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(reply->isFinished());
        EXPECT_NE(reply->error(), QNetworkReply::NoError);
        EXPECT_EQ(status(reply), 0);
        EXPECT_EQ(reply->bytesAvailable(), 0);
    }
}

// A reply that stalls below the limit: after the time-out its connection is closed.
TEST_F(HttpClientTest, TimedOutReplyIsAbortedAndItsConnectionClosed) {
    FloodServer flood(256 * 1024);
    QObject owner;
    bool timedOut = false;
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(flood.url(), "{}", timedOut, 1000);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(testsupport::waitFor([&] { return flood.peerClosed(); }, std::chrono::seconds(30)));
}

// A head that never ends, sent as fast as it is read: it counts towards the limit, so the wait ends
// long before the time-out, the connection is closed and little of it was kept.
TEST_F(HttpClientTest, EndlessHeadIsCutOffAtTheLimit) {
    constexpr int64_t kSent = 512ll * 1024 * 1024;
    EndlessHeadServer flood(kSent, std::chrono::milliseconds(0));
    QObject owner;
    bool timedOut = true;
    resetPeakResident();
    const long before = peakResidentKiB();
    const auto begin = std::chrono::steady_clock::now();
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(flood.url(), "{}", timedOut, 60000);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(reply);
    EXPECT_FALSE(timedOut) << "the limit, not the time-out, ends the wait; sent " << flood.sent();
    EXPECT_LT(took, std::chrono::seconds(30)) << "sent " << flood.sent();
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError) << reply->errorString().toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return flood.peerClosed(); }, std::chrono::seconds(30)))
        << "sent " << flood.sent();
    EXPECT_LT(flood.sent(), kSent);
    // Generous: a few limits' worth, where the whole head would take 512 MiB and more.
    EXPECT_LT(peakResidentKiB() - before, 96 * 1024) << "sent " << flood.sent();
}

// Head lines that keep coming slowly, never reaching the limit: the time-out still ends the wait
// and closes the connection.
TEST_F(HttpClientTest, TricklingHeadEndsAtTheTimeOut) {
    EndlessHeadServer trickle(HttpClient::kMaxReplyBytes / 2, std::chrono::milliseconds(20));
    QObject owner;
    bool timedOut = false;
    const auto begin = std::chrono::steady_clock::now();
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(trickle.url(), "{}", timedOut, 1000);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(reply);
    EXPECT_TRUE(timedOut);
    // Generous against a loaded machine; the trickle alone would run for minutes.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(testsupport::waitFor([&] { return trickle.peerClosed(); }, std::chrono::seconds(30)))
        << "sent " << trickle.sent();
}

TEST_F(HttpClientTest, RefusedPortReturnsWithoutWaitingForTheTimeOut) {
    QObject owner;
    bool timedOut = true;
    // A long time-out: were the refusal not to end the wait, the flag would come back true.
    const QString url = QString("http://127.0.0.1:%1/remoteLogin.aspx").arg(testsupport::freePort());
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(url, "{}", timedOut, 60000);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::ConnectionRefusedError) << reply->errorString().toStdString();
    EXPECT_NE(status(reply), 200);
}

// The login and the version check's manifest share the built-in host and port. While the login's
// head never ends, the version check opens its own connection there: the login's connection is the
// one cut at the limit, and the manifest comes whole over the other.
TEST_F(HttpClientTest, EndlessHeadIsCutOnItsOwnConnectionWhileAnotherToTheSamePortIsOpen) {
    SharedPortServer server(true);
    VersionCheck check(server);
    QObject owner;
    bool timedOut = true;
    const auto begin = std::chrono::steady_clock::now();
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(server.loginUrl(), "{}", timedOut, 60000);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(reply);
    EXPECT_FALSE(timedOut) << "the limit, not the time-out, ends the wait; sent " << server.loginSent();
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(testsupport::waitFor([&] { return server.loginClosed(); }, std::chrono::seconds(30)))
        << "sent " << server.loginSent();
    EXPECT_LT(server.loginSent(), SharedPortServer::kLoginCap);
    EXPECT_EQ(check.join(), Utils::Network::OK);
    EXPECT_TRUE(check.gotTheWholeManifest());
}

// A login that times out while the version check's connection to the same port is open: only the
// login's connection is cut.
TEST_F(HttpClientTest, TimeOutCutsOnlyTheRequestsOwnConnection) {
    SharedPortServer server(false);
    VersionCheck check(server);
    QObject owner;
    bool timedOut = false;
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(server.loginUrl(), "{}", timedOut, 1500);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(testsupport::waitFor([&] { return server.loginClosed(); }, std::chrono::seconds(30)));
    EXPECT_EQ(check.join(), Utils::Network::OK);
    EXPECT_TRUE(check.gotTheWholeManifest());
}

// The request names its server as the address gives it: an IPv4 or IPv6 address, or a name.
TEST_F(HttpClientTest, ServerByAddressOrName) {
    LocalServer six("::1");
    ASSERT_TRUE(six.running());
    struct Case {
        const char* name;
        QString url;
    };
    const Case cases[] = {
        {"IPv4 address", server_.url("/ok")},
        {"name", QString("http://localhost:%1/ok").arg(server_.port())},
        {"IPv6 address", QString("http://[::1]:%1/ok").arg(six.port())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.url.contains("localhost") && !testsupport::localhostResolves()) {
            std::cout << "\"localhost\" names nothing on this machine: only the addresses are tried\n";
            continue;
        }
        QObject owner;
        bool timedOut = true;
        QNetworkReply* reply = HttpClient::create(&owner)->syncPost(c.url, "{\"n\":1}", timedOut, 20000);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(status(reply), 200) << reply->errorString().toStdString();
    }
    EXPECT_EQ(six.body(), "{\"n\":1}");
}

// A name that does not resolve fails at once.
TEST_F(HttpClientTest, UnknownHostNameReturnsWithoutWaitingForTheTimeOut) {
    QObject owner;
    bool timedOut = true;
    QNetworkReply* reply =
        HttpClient::create(&owner)->syncPost("http://no-such-host.invalid/remoteLogin.aspx", "{}", timedOut, 60000);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reply->error(), QNetworkReply::HostNotFoundError);
}

// An HTTPS address is spoken to in TLS: the server hears the client's greeting.
TEST_F(HttpClientTest, HttpsGoesThroughAsItIs) {
    uint16_t port = 0;
    const int listener = testsupport::loopbackSocket(SOCK_STREAM, 4, port);
    ASSERT_GE(listener, 0);
    std::atomic<int> firstByte{-1};
    std::thread server([&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd q{fd, POLLIN, 0};
        unsigned char c = 0;
        if (::poll(&q, 1, 30000) > 0 && ::recv(fd, &c, 1, 0) == 1)
            firstByte = c;
        ::close(fd);
    });
    QObject owner;
    bool timedOut = true;
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(
        QString("https://127.0.0.1:%1/remoteLogin.aspx").arg(port), "{}", timedOut, 20000);
    server.join();
    ::close(listener);
    EXPECT_FALSE(timedOut);
    EXPECT_NE(status(reply), 200);
    EXPECT_EQ(firstByte, 0x16) << "a TLS handshake record";
}

// Answers at and just past the limits, with and without a length: one at the limit comes whole,
// one a byte past it is cut off, with the same outcome whatever passed it, and no status.
struct LimitCase {
    const char* name;
    std::string answer;
    bool whole;
    int64_t size = 0; // the answer's size as made, where it is the point of the case
};

// "HTTP/1.1 200 OK" with `lines` of extra head and a body that bring the answer to `total` bytes
// exactly; the body is announced when `withLength`.
std::string answerOfSize(int64_t total, bool withLength, const std::string& lines = std::string()) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + lines;
    const std::string end = "Connection: close\r\n\r\n";
    if (!withLength) {
        head += end;
        return head + std::string(static_cast<size_t>(total) - head.size(), 'b');
    }
    // The length's own digits count towards the head.
    for (int digits = 1; digits < 10; ++digits) {
        const int64_t body = total - static_cast<int64_t>(head.size() + end.size() + 18 + digits);
        if (body >= 0 && static_cast<int>(std::to_string(body).size()) == digits)
            return head + "Content-Length: " + std::to_string(body) + "\r\n" + end + std::string(body, 'b');
    }
    return std::string();
}

// A head of `total` bytes made of short lines, then an empty body.
std::string headOfSize(int64_t total) {
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    const std::string end = "\r\n";
    std::string lines;
    int64_t left = total - static_cast<int64_t>(start.size() + end.size());
    while (left > 0) {
        // Lines "X-Pad: a...a\r\n" of 64 bytes; the last one takes what is left, 10 bytes or more.
        const int64_t n = left >= 64 + 10 ? 64 : left;
        lines += "X-Pad: " + std::string(static_cast<size_t>(n - 9), 'a') + "\r\n";
        left -= n;
    }
    return start + lines + end;
}

class HttpClientLimits : public HttpClientTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HttpClientLimits, AtTheLimitWholePastItCutOff) {
    const LimitCase& c = GetParam();
    ASSERT_FALSE(c.answer.empty());
    if (c.size > 0) {
        ASSERT_EQ(static_cast<int64_t>(c.answer.size()), c.size);
    }
    ExactServer server(c.answer);
    QObject owner;
    bool timedOut = true;
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(server.url(), "{}", timedOut, 60000);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(reply->isFinished());
    if (c.whole) {
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(status(reply), 200);
        const std::string body = reply->readAll().toStdString();
        EXPECT_EQ(body, c.answer.substr(c.answer.find("\r\n\r\n") + 4));
    } else {
        EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError) << reply->errorString().toStdString();
        EXPECT_EQ(status(reply), 0);
        EXPECT_EQ(reply->bytesAvailable(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpClientLimits,
    ::testing::Values(
        LimitCase{"ExactlyTheLimitWithLength", answerOfSize(HttpClient::kMaxReplyBytes, true), true,
                  HttpClient::kMaxReplyBytes},
        LimitCase{"ExactlyTheLimitWithoutLength", answerOfSize(HttpClient::kMaxReplyBytes, false), true,
                  HttpClient::kMaxReplyBytes},
        LimitCase{"OneByteOverWithLength", answerOfSize(HttpClient::kMaxReplyBytes + 1, true), false,
                  HttpClient::kMaxReplyBytes + 1},
        LimitCase{"OneByteOverWithoutLength", answerOfSize(HttpClient::kMaxReplyBytes + 1, false), false,
                  HttpClient::kMaxReplyBytes + 1},
        LimitCase{"LengthAnnouncedOverTheLimit",
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(HttpClient::kMaxReplyBytes + 1) + "\r\n\r\n{}",
                  false},
        LimitCase{"HeadOfExactlyItsLimit", headOfSize(HttpClient::kMaxHeadBytes), true, HttpClient::kMaxHeadBytes},
        LimitCase{"HeadOneByteOverItsLimit", headOfSize(HttpClient::kMaxHeadBytes + 1), false,
                  HttpClient::kMaxHeadBytes + 1},
        LimitCase{"OneHeadLineTooLongToHold",
                  "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
