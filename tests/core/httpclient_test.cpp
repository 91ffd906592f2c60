#include "app/core/httpclient.h"
#include "tests/support/qt_app.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QNetworkReply>
#include <QPointer>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A local backend on a thread: /ok answers at once, /missing with 404, /silent not until released.
class LocalServer {
public:
    LocalServer() {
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
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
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
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::string body_;
    std::string contentType_;
};

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ensureCoreApplication(); }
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
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(server_.url("/silent"), "{}", timedOut, 300);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(reply->isFinished()) << "a timed-out request is not aborted";
}

TEST_F(HttpClientTest, RefusedPortReturnsWithoutWaitingForTheTimeOut) {
    QObject owner;
    bool timedOut = true;
    // A long time-out: were the refusal not to end the wait, the flag would come back true.
    const QString url = QString("http://127.0.0.1:%1/remoteLogin.aspx").arg(testsupport::freePort());
    QNetworkReply* reply = HttpClient::create(&owner)->syncPost(url, "{}", timedOut, 60000);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::ConnectionRefusedError);
    EXPECT_NE(status(reply), 200);
}

} // namespace
