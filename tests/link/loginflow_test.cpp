/*
 * Drives LoginFlow against the shared backend. SetUp sets the backend's modes, salt, signal server
 * and account, and records the backend's request count. Each case then calls Login or
 * requestCommunicationServerInfo synchronously and checks three things: the boxes captured through
 * showCritical, the log, and the requests recorded since that mark. Parameterised suites map each
 * backend mode to an expected result code; 801 cases shorten the time-out below the backend's
 * delay and then wait out the late answer. Other cases check request formats, that a timed-out
 * reply is aborted and deleted, and that oversized answers fail uniformly without warnings.
 */
#include "app/client/loginflow.h"
#include "app/client/serverlink.h"
#include "app/core/settings.h"
#include "platform/named_mapping.h"
#include "tests/link/link_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>

#include <gtest/gtest.h>

using namespace linktest;

namespace {

// The backend's delay of a slow answer, and a time-out well below it (a real value, not scaled).
constexpr int kSlowAnswerMs = 2000;
// 300 ms against a 2000 ms delay, so the request times out long before the backend answers.
constexpr int kShortTimeoutMs = 300;

const QByteArray kSerial = "0123456789ABCDEF0123456789ABCDEF";

class LoginFlowTest : public ::testing::Test {
protected:
    // Every case resets both backend modes to normal. The account's password holds a quote and a
    // backslash to exercise JSON escaping.
    void SetUp() override {
        ASSERT_TRUE(worldReady()) << "kpbackend did not start";
        ASSERT_TRUE(ctl().setLoginMode("normal"));
        ASSERT_TRUE(ctl().setServerInfoMode("normal"));
        ctl().setSalt(QString::fromStdString(settings().SERVER_TOKEN_SALT));
        ctl().setSignalServer("127.0.0.1", world().backend.ports().tcp);
        ctl().addAccount(QStringLiteral("玩家一号"), QStringLiteral("pa\"ss\\word"), QStringLiteral("12345"));
        link.setDeviceSerial(kSerial);
        link.stopRemoteControl = [this] { return ++stops; };
        // Generous for the answers that come (the time scale applies); the time-out cases ask
        // for a time-out shorter than the backend's delay.
        flow.setRequestTimeoutMs(400000);
        flow.showCritical = [this](const QString& title, const QString& text) { boxes.push_back({title, text}); };
        requestsBefore = ctl().httpRequests().size();
    }
    // Closes the link so no connection from this case is left for the next one.
    void TearDown() override { link.sendGoodbye(); }

    const testsupport::BackendControl& ctl() { return world().backend.control(); }
    // The backend records a request once it has answered; a slow answer that outlives its case
    // would land among the next case's requests.
    bool waitForTheLateAnswer() {
        // Polls for up to 30 s until at least one request past the set-up mark appears, that is,
        // the slow answer has been recorded.
        return pumpUntil([&] { return !newRequests().isEmpty(); }, std::chrono::seconds(30));
    }
    QJsonArray newRequests() {
        QJsonArray all = ctl().httpRequests();
        QJsonArray out;
        // Copies only entries from index requestsBefore on; a list no longer than the mark gives
        // an empty result.
        for (int i = requestsBefore; i < all.size(); ++i)
            out.append(all[i]);
        return out;
    }

    ServerLink link;
    HttpClientPoster http;
    // flow is declared after link and http, so both are constructed before it takes references to
    // them.
    LoginFlow flow{link, http};
    std::vector<std::pair<QString, QString>> boxes;
    int stops = 0;
    int requestsBefore = 0;
};

TEST_F(LoginFlowTest, LoginSendsEncryptedPasswordAndStoresAccountId) {
    // The backend decrypts with this build's own private key.
    if (!testsupport::buildDecryptsLogin())
        GTEST_SKIP() << testsupport::kNoLoginKey;
    // Account and password carry surrounding spaces; the recorded account and password show Login
    // trims them before sending.
    ASSERT_TRUE(flow.Login(QStringLiteral("  玩家一号 "), QStringLiteral(" pa\"ss\\word ")));
    EXPECT_EQ(flow.accountId(), QByteArray("12345"));
    EXPECT_TRUE(boxes.empty());
    QJsonArray reqs = newRequests();
    ASSERT_EQ(reqs.size(), 1);
    QJsonObject r = reqs[0].toObject();
    EXPECT_EQ(r.value("path").toString(), "/remoteLogin.aspx");
    EXPECT_EQ(r.value("content_type").toString(), "application/json");
    EXPECT_EQ(r.value("account").toString(), QStringLiteral("玩家一号"));
    EXPECT_EQ(r.value("password").toString(), QStringLiteral("pa\"ss\\word"));
    // The body key is spelt acount, as the loginBody format test also expects.
    EXPECT_TRUE(r.value("body").toString().startsWith(QStringLiteral("{\"acount\":\"玩家一号\",\"password\":\"")));

    // What a listener on the request reads: only this build's private key gives the password back.
    const std::string sent = QJsonDocument::fromJson(r.value("body").toString().toUtf8())
                                 .object()
                                 .value("password")
                                 .toString()
                                 .toStdString();
    ASSERT_FALSE(sent.empty());
    testsupport::TempDir other;
    ASSERT_TRUE(testsupport::makeAnotherBuildsKeys(other.path()));
    // Only this build's private key recovers the password; a freshly made key pair standing for
    // another build must not.
    EXPECT_EQ(testsupport::decryptLoginPassword(sent, testsupport::buildLoginPrivateKey()), "pa\"ss\\word");
    EXPECT_NE(testsupport::decryptLoginPassword(sent, other.file("login_private.key")), "pa\"ss\\word");
}

struct LoginCase {
    const char* mode;
    const char* password;
    int code;
};

// Inherits the fixture's set-up, so each parameter runs with a fresh link, flow and request mark.
class LoginResultCodes : public LoginFlowTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginResultCodes, FailureShowsCodeInBox) {
    const LoginCase& c = GetParam();
    ASSERT_TRUE(ctl().setLoginMode(c.mode, kSlowAnswerMs));
    // 801 is the time-out code, so only that case lowers the time-out below the backend's delay.
    if (c.code == 801)
        flow.setRequestTimeoutMs(kShortTimeoutMs);
    EXPECT_FALSE(flow.Login(QStringLiteral("玩家一号"), QString::fromUtf8(c.password)));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, QStringLiteral("系统提示"));
    EXPECT_EQ(boxes[0].second, QStringLiteral("输入的账号或密码错误，错误码：%1.").arg(c.code));
    // The log line carries the code followed by the HTTP code field, whose value is not checked.
    EXPECT_NE(logText().find("账号登录失败，错误码：" + std::to_string(c.code) + ",httpcode :"), std::string::npos);
    if (c.code == 801) {
        // Waiting keeps the late answer from being recorded among the next case's requests.
        EXPECT_TRUE(waitForTheLateAnswer());
    }
}

// The array mode makes Login fail with code 0, still shown in one box. A missing or numeric code,
// a refusal and a wrong password all map to 805.
INSTANTIATE_TEST_SUITE_P(
    Codes, LoginResultCodes,
    ::testing::Values(LoginCase{"slow", "pa\"ss\\word", 801}, LoginCase{"status500", "pa\"ss\\word", 802},
                      LoginCase{"empty", "pa\"ss\\word", 803}, LoginCase{"nojson", "pa\"ss\\word", 804},
                      LoginCase{"array", "pa\"ss\\word", 0}, LoginCase{"nocode", "pa\"ss\\word", 805},
                      LoginCase{"numbercode", "pa\"ss\\word", 805}, LoginCase{"refuse", "pa\"ss\\word", 805},
                      LoginCase{"normal", "wrong", 805}),
    [](const auto& info) { return std::string(info.param.mode) + std::to_string(info.index); });

// Static helpers only. The date is zero-padded, as 9:05:03 becomes 09:05:03, and the token is 32
// hex digits from salt and date. loginBody escapes the quote and backslash of the account.
TEST(LoginFlowFormats, DateTokenAndBodies) {
    QDateTime when(QDate(2021, 12, 20), QTime(9, 5, 3));
    QString date = LoginFlow::serverInfoDate(when);
    EXPECT_EQ(date, "2021/12/20 09:05:03");
    EXPECT_EQ(LoginFlow::serverInfoToken("Sh7Kq2Lw9Xv4Np3R", date), "6ac646b91c0d8d77ed629609929ecf25");
    EXPECT_EQ(LoginFlow::serverInfoBody("ab", date),
              "{\"client_id\":1,\"token\":\"ab\",\"date\":\"2021/12/20 09:05:03\"}");
    EXPECT_EQ(LoginFlow::loginBody(QStringLiteral("a\"b\\c"), "Zm9v"),
              "{\"acount\":\"a\\\"b\\\\c\",\"password\":\"Zm9v\"}");
}

TEST_F(LoginFlowTest, ServerInformationTokenAcceptedFillsAddressAndRelay) {
    // 0 means success; the backend reports whether the token, date and client id it received
    // checked out.
    EXPECT_EQ(flow.requestCommunicationServerInfo(), 0);
    QJsonArray reqs = newRequests();
    ASSERT_EQ(reqs.size(), 1);
    QJsonObject r = reqs[0].toObject();
    EXPECT_EQ(r.value("path").toString(), "/register/getServerInfo");
    EXPECT_TRUE(r.value("token_ok").toBool());
    EXPECT_TRUE(r.value("date_ok").toBool());
    EXPECT_TRUE(r.value("client_id_ok").toBool());
    EXPECT_EQ(flow.serverInfo().address, "127.0.0.1");
    EXPECT_EQ(flow.serverInfo().port, world().backend.ports().tcp);
    EXPECT_EQ(link.serverPort(), world().backend.ports().tcp);
    EXPECT_EQ(flow.serverInfo().relayAddress, settings().P2P_SERVER_ADDRESS);

    // The relay address must also be published in the named mapping as zero-terminated UTF-16
    // text.
    unsigned long err = 0;
    auto m = platform::NamedMapping::open(settings().P2P_ADDRESS_MAPPING.toStdString(), false, err);
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(QString::fromUtf16(static_cast<const char16_t*>(m->data())), settings().P2P_SERVER_ADDRESS);
}

TEST_F(LoginFlowTest, ServerInformationWithWrongSaltIsRefused) {
    // A salt differing from the one in the client's settings makes the token fail the backend's
    // check, so the answer is 806 and no address is taken.
    ctl().setSalt("0000000000000000");
    EXPECT_EQ(flow.requestCommunicationServerInfo(), 806);
    QJsonArray reqs = newRequests();
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_FALSE(reqs[0].toObject().value("token_ok").toBool());
    EXPECT_TRUE(flow.serverInfo().address.isEmpty());
}

struct InfoCase {
    const char* mode;
    int code;
    bool takesSignal;
    bool takesRelay;
};

// takesSignal and takesRelay record which address the flow kept. nop2p keeps only the signal
// address, nosignal only the relay, and every failing mode neither.
class ServerInfoResultCodes : public LoginFlowTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ServerInfoResultCodes, CodeAndWhatIsTaken) {
    const InfoCase& c = GetParam();
    ASSERT_TRUE(ctl().setServerInfoMode(c.mode, kSlowAnswerMs));
    if (c.code == 801)
        flow.setRequestTimeoutMs(kShortTimeoutMs);
    EXPECT_EQ(flow.requestCommunicationServerInfo(), c.code);
    EXPECT_EQ(!flow.serverInfo().address.isEmpty(), c.takesSignal);
    EXPECT_EQ(!flow.serverInfo().relayAddress.isEmpty(), c.takesRelay);
    if (c.code == 801) {
        EXPECT_TRUE(waitForTheLateAnswer());
    }
}

// Each mode appears once here, so the mode alone names the case.
INSTANTIATE_TEST_SUITE_P(Codes, ServerInfoResultCodes,
                         ::testing::Values(InfoCase{"slow", 801, false, false},
                                           InfoCase{"status500", 802, false, false},
                                           InfoCase{"empty", 803, false, false}, InfoCase{"nojson", 804, false, false},
                                           InfoCase{"array", 0, false, false}, InfoCase{"refuse", 806, false, false},
                                           InfoCase{"nodata", 0, false, false}, InfoCase{"nop2p", 0, true, false},
                                           InfoCase{"nosignal", 0, false, true}),
                         [](const auto& info) { return std::string(info.param.mode); });

// A login server slower than the time-out: the request is aborted, nothing of it stays behind.
TEST_F(LoginFlowTest, TimedOutRequestIsAbortedAndFreed) {
    // A 1500 ms delay against the 300 ms time-out.
    ASSERT_TRUE(ctl().setLoginMode("slow", 1500));
    flow.setRequestTimeoutMs(kShortTimeoutMs);
    EXPECT_FALSE(flow.Login(QStringLiteral("玩家一号"), QStringLiteral("pa\"ss\\word")));
    // The reply is found as a child of the poster's owner; exactly one means one request was made
    // and none other kept.
    QList<QNetworkReply*> replies = http.owner().findChildren<QNetworkReply*>();
    ASSERT_EQ(replies.size(), 1);
    QPointer<QNetworkReply> reply = replies[0];
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    // The program's event loop frees it on its next turn; outside one, the deferred deletion is asked for.
    ASSERT_TRUE(pumpUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // The QPointer becomes null once the reply is deleted, which is the condition polled
            // for.
            return reply.isNull();
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(http.owner().findChildren<QNetworkReply*>().isEmpty());
}

// An answer larger than the client keeps, its length announced or in chunks without one, to either
// request: the same failure code in every round, and nothing on the standard error (the toolkit's
// manager warned there about the aborted reply it was still reading).
TEST_F(LoginFlowTest, OversizedAnswersFailWithOneCodeAndNoWarning) {
    // Both calls must return kBadStatus in every round, and the login box must show that same
    // code.
    const QString expected = QStringLiteral("输入的账号或密码错误，错误码：%1.").arg(LoginFlow::kBadStatus);
    for (const char* mode : {"oversize", "oversizechunked"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(ctl().setLoginMode(mode));
        ASSERT_TRUE(ctl().setServerInfoMode(mode));
        // Standard error is captured across all rounds of one mode and compared once after them.
        testing::internal::CaptureStderr();
        int logins = 0;
        int infos = 0;
        for (int round = 0; round < 50; ++round) {
            boxes.clear();
            // A login round counts only if it failed and left exactly one box with the expected
            // text; boxes is cleared first so earlier rounds don't add to it.
            logins += !flow.Login(QStringLiteral("玩家一号"), QStringLiteral("pa\"ss\\word")) && boxes.size() == 1 &&
                      boxes[0].second == expected;
            infos += flow.requestCommunicationServerInfo() == LoginFlow::kBadStatus;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logins, 50);
        EXPECT_EQ(infos, 50);
        // Any output on standard error during the rounds, such as a warning about an aborted
        // reply, fails this.
        EXPECT_EQ(err, "");
    }
}

} // namespace
