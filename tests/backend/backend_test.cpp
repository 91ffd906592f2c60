/*
 * Runs the kpbackend test server as a separate process and checks what it serves. Its HTTP side
 * (downloads, manifest, server information, login) is driven through libcurl, and its framed TCP
 * link through raw loopback sockets. Each fixture test starts a fresh backend in its own scoped
 * environment. The test steers that backend through the BackendControl from ctl(): placing files,
 * choosing download and login modes, refusing, resuming or resetting connections, and making it
 * push frames. It then compares what the client side received with what the control side says the
 * backend recorded.
 */
#include "app/core/cutils.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "tests/support/backend_control.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>

#include <arpa/inet.h>
#include <cerrno>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Outcome of one request. status stays 0 when no HTTP response arrived, and length is -1 when the
// response announced no Content-Length.
struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    curl_off_t length = -1;
    std::string body;
};

// libcurl write callback that appends each chunk to the std::string given as write data. It
// returns the full byte count, since returning less makes curl abort the transfer with a write
// error.
size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// GET by default. A non-empty postJson turns the request into a POST with a JSON content type.
CurlResult fetch(const std::string& url, const std::string& postJson = std::string()) {
    CurlResult r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // NOSIGNAL keeps curl from using signals for its timeouts, which matters in a multi-threaded
    // test process. The 30-second timeout bounds the slow and cut download modes.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_slist* headers = nullptr;
    if (!postJson.empty()) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postJson.c_str());
    }
    r.code = curl_easy_perform(c);
    // Status and length are read even when perform failed, so a cut download still reports its 200
    // and the length that was announced.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.length);
    curl_easy_cleanup(c);
    // The header list is freed only after cleanup, because the handle may refer to it until then.
    curl_slist_free_all(headers);
    return r;
}

// Blocking connect to 127.0.0.1. It returns -1 when the connection is refused, which is how
// RefuseResumeAndReset sees the refuse state.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Wire bytes of one packet, built with the same CPacket code the programs use, so an expected
// frame can be compared byte for byte with what the backend sends.
QByteArray frame(uint32_t type, const QByteArray& payload) {
    PacketPtr p(CPacket::Create(payload.constData(), static_cast<uint32_t>(payload.size())));
    p->SetType(type);
    return QByteArray(p->GetData(), static_cast<int>(p->GetSize()));
}

// Reads until `n` bytes came, the peer ended, or the time ran out.
QByteArray readBytes(int fd, int n, int timeoutMs, int* lastErrno = nullptr) {
    QByteArray out;
    auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most 100 ms so the deadline is rechecked; a poll timeout or error
        // just loops.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[8192];
        // One recv can take more than n bytes if more had arrived, so callers that compare for
        // equality also catch unexpected extra data.
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        // Zero means an orderly close and is reported as errno 0. A negative result keeps errno,
        // so a reset link reports ECONNRESET. If the deadline ends the loop instead, lastErrno is
        // left untouched.
        if (r <= 0) {
            if (lastErrno)
                *lastErrno = r < 0 ? errno : 0;
            break;
        }
        out.append(buf, static_cast<int>(r));
    }
    return out;
}

// Every test gets its own environment and a backend started with the account acc, password pw and
// value 42. A failed start ends the test and prints the backend log.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.start(env, {"--account", "acc:pw:42"})) << readFile(backend.logPath());
    }
    const BackendControl& ctl() { return backend.control(); }
    std::string url(const std::string& path) { return backend.baseUrl().toStdString() + path; }

    // env is declared before backend, so the backend is destroyed first and the environment
    // outlives its process.
    ScopedEnvironment env;
    BackendProcess backend;
};

// Runs the binary directly with its output in a file. It must exit with 0 within 10 s and print
// the usage line and the --tcp-port option.
TEST(BackendProgram, HelpPrintsUsage) {
    TempDir dir;
    ChildProcess p;
    ASSERT_TRUE(p.start(binPath("kpbackend"), {"--help"}, {}, dir.file("out.txt")));
    int code = -1;
    ASSERT_TRUE(p.wait(seconds(10), &code));
    EXPECT_EQ(code, 0);
    std::string out = readFile(dir.file("out.txt"));
    EXPECT_NE(out.find("usage: kpbackend"), std::string::npos);
    EXPECT_NE(out.find("--tcp-port"), std::string::npos);
}

// One download mode and what curl must see for it: the transfer result, the HTTP status, whether a
// Content-Length came, and whether the whole body arrived.
struct DownloadCase {
    const char* mode;
    CURLcode code;
    long status;
    bool hasLength;
    bool fullBody;
};

class BackendDownloads : public BackendTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(BackendDownloads, ServesSetupInEachMode) {
    const DownloadCase& c = GetParam();
    // A 50000-byte patterned body (i*7 truncated to a byte), so a shortened or misordered body
    // cannot match.
    QByteArray content(50000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    ctl().putFile("Brindleway_Setup.exe", content);
    ASSERT_TRUE(ctl().setDownloadMode(c.mode, 5));
    CurlResult r = fetch(url("/download/Brindleway_Setup.exe"));
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    // A length of 0 or more means a Content-Length header was present.
    EXPECT_EQ(r.length >= 0, c.hasLength);
    if (c.fullBody)
        EXPECT_EQ(QByteArray::fromStdString(r.body), content);
    else
        EXPECT_LT(r.body.size(), static_cast<size_t>(content.size()));
}

// Test names become the mode prefixed with m, such as mnormal or m404.
INSTANTIATE_TEST_SUITE_P(Modes, BackendDownloads,
                         ::testing::Values(DownloadCase{"normal", CURLE_OK, 200, true, true},
                                           DownloadCase{"nolength", CURLE_OK, 200, false, true},
                                           DownloadCase{"slow", CURLE_OK, 200, true, true},
                                           DownloadCase{"cut", CURLE_PARTIAL_FILE, 200, true, false},
                                           DownloadCase{"404", CURLE_OK, 404, true, false}),
                         [](const auto& info) { return std::string("m") + info.param.mode; });

TEST_F(BackendTest, ManifestWithRepeatedQueryAndMissingFile) {
    // The query holds a second '?', and the manifest must still be served by its path alone.
    ctl().putFile("update.ini", "[UPDATE]\r\nVersion=2.0.1.12\r\nURL=http://x/Brindleway_Setup.exe\r\n");
    CurlResult r = fetch(url("/download/update.ini?sid={0f8fad5b-d9cb-469f-a165-70867728950e}?sid=20261216095959123"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Version=2.0.1.12"), std::string::npos);
    EXPECT_EQ(fetch(url("/download/nothing.bin")).status, 404);
}

TEST(BackendProgram, ServesFilesFromFolder) {
    ScopedEnvironment env;
    TempDir files;
    writeFile(files.file("update.ini"), "[UPDATE]\r\nVersion=2.0.1.12\r\n");
    BackendProcess backend;
    ASSERT_TRUE(backend.start(env, {"--files", files.path()}));
    // With --files, files are served from that folder at the root path, whatever the query holds.
    CurlResult r = fetch(backend.baseUrl().toStdString() + "/update.ini?sid=1?sid=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[UPDATE]\r\nVersion=2.0.1.12\r\n");
    // A percent-encoded parent-directory step must not reach outside the folder; it gets 404.
    EXPECT_EQ(fetch(backend.baseUrl().toStdString() + "/download/..%2Fsecret").status, 404);
}

TEST_F(BackendTest, ServerInformationChecksDateAndToken) {
    std::string salt = settings().SERVER_TOKEN_SALT; // the backend takes the same setting by default
    auto post = [&](const QString& date, const std::string& useSalt) {
        // The token is the MD5 hex of the salt followed by the date text, exactly as the request
        // sends that text.
        QByteArray token =
            QCryptographicHash::hash(QByteArray::fromStdString(useSalt) + date.toUtf8(), QCryptographicHash::Md5)
                .toHex();
        QString body =
            QStringLiteral("{\"client_id\":1,\"token\":\"%1\",\"date\":\"%2\"}").arg(QString::fromLatin1(token), date);
        CurlResult r = fetch(url("/register/getServerInfo"), body.toStdString());
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    };
    // A good request gets code "0", and its signal server port is the backend's TCP port.
    QJsonObject ok = post("2026/12/16 09:05:03", salt);
    EXPECT_EQ(ok.value("code").toString(), "0");
    EXPECT_EQ(ok.value("data").toObject().value("signalsvr").toObject().value("port").toInt(), backend.ports().tcp);
    EXPECT_TRUE(ok.value("data").toObject().value("p2psvr").isObject());
    // Both refusals give code "1": a date written with dashes instead of slashes, and a token made
    // with the wrong salt.
    EXPECT_EQ(post("2026-12-16 09:05:03", salt).value("code").toString(), "1");
    EXPECT_EQ(post("2026/12/16 09:05:03", "wrongwrongwrong!").value("code").toString(), "1");
}

TEST_F(BackendTest, CommServerRecordsFramesAndLearnsIdentity) {
    int fd = connectTo(backend.ports().tcp);
    ASSERT_GE(fd, 0);
    QString text = QStringLiteral(
        "{\"method\":\"register_device_info\",\"qvid\":\"玩家9\",\"device_name\":\"pc\",\"device_sn\":\"ABC\","
        "\"client_version\":\"2.0.1.11\",\"client_type\":\"0\"}");
    // The register frame carries GB2312 bytes, and the backend must record them decoded back to
    // the same text.
    QByteArray reg = frame(PKT_REGISTER_DEVICE_INFO, QTextCodec::codecForName("GB2312")->fromUnicode(text));
    QByteArray hb = frame(PKT_HEARTBEAT, "{\"device_sn\":\"ABC\",\"current_time\":\"now\"}");
    // One frame in two writes, then two frames in one write.
    ASSERT_EQ(::send(fd, reg.constData(), 5, 0), 5);
    // The first 5 bytes cut inside the 8-byte header, so even the length field arrives split. The
    // pause makes the two sends more likely to reach the backend as separate reads.
    std::this_thread::sleep_for(milliseconds(50));
    QByteArray rest = reg.mid(5) + hb;
    ASSERT_EQ(::send(fd, rest.constData(), rest.size(), 0), rest.size());
    auto got = ctl().waitForMethod("register_device_info", seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, text);
    // Passing the register frame's index checks that the heartbeat was recorded after it.
    ASSERT_TRUE(ctl().waitForType(PKT_HEARTBEAT, seconds(10), got->index));
    QJsonObject state = ctl().tcpState();
    EXPECT_EQ(state.value("device_sn").toString(), "ABC");
    EXPECT_EQ(state.value("qvid").toString(), QStringLiteral("玩家9"));

    ASSERT_TRUE(ctl().requestRemoteControl());
    // The pushed request is built from the identity the backend learned, and it is UTF-8, not
    // GB2312.
    QByteArray expected =
        frame(PKT_REQUEST_REMOTECONTROL, QStringLiteral("{\"device_sn\":\"ABC\",\"qvid\":\"玩家9\"}").toUtf8());
    EXPECT_EQ(readBytes(fd, expected.size(), 5000), expected);
    ASSERT_TRUE(ctl().shortkey(4, 10));
    QByteArray sk = frame(PKT_SHORTKEY_COMMAND, "{\"cmd\":4,\"device_sn\":\"ABC\",\"duration\":10}");
    EXPECT_EQ(readBytes(fd, sk.size(), 5000), sk);
    // The backend is told to send a frame whose length field is 3000; all 3000 bytes must arrive
    // with that field intact.
    ASSERT_TRUE(ctl().sendOversize(PKT_REQUEST_REMOTECONTROL, 3000));
    QByteArray big = readBytes(fd, 3000, 5000);
    ASSERT_EQ(big.size(), 3000);
    EXPECT_EQ(packetLengthField(big.constData()), 3000u);
    ::close(fd);
}

TEST_F(BackendTest, RefuseResumeAndReset) {
    ASSERT_TRUE(ctl().refuse());
    // While refusing, a connection attempt must fail; a socket that connected anyway is closed so
    // it does not leak.
    int refused = connectTo(backend.ports().tcp);
    EXPECT_LT(refused, 0);
    if (refused >= 0)
        ::close(refused);
    ASSERT_TRUE(ctl().resume());
    int fd = connectTo(backend.ports().tcp);
    ASSERT_GE(fd, 0);
    // Waiting for the accept makes sure the backend holds this connection before it is told to
    // reset.
    ASSERT_TRUE(ctl().waitAccepted(1, seconds(10)));
    ASSERT_TRUE(ctl().resetConnections());
    int err = 0;
    // The reset must show up at the client as ECONNRESET, not as an orderly close.
    readBytes(fd, 1, 5000, &err);
    EXPECT_EQ(err, ECONNRESET);
    ::close(fd);
}

TEST_F(BackendTest, LoginDecryptsPasswordAgainstAccounts) {
    // Without --private-key the backend decrypts with this build's own key.
    if (!buildDecryptsLogin())
        GTEST_SKIP() << kNoLoginKey;
    // The password is sent as the client sends it: RSA PKCS #1 v1.5 under the programs' public key, base64.
    ChildProcess enc;
    TempDir dir;
    writeFile(dir.file("pw"), "pw");
    writeFile(dir.file("login_public.pem"), CommonUtils::CUtils::login_public_key());
    // Encrypts with the openssl command line, independently of CUtils, with PKCS #1 v1.5 padding.
    ASSERT_TRUE(enc.start("/usr/bin/openssl",
                          {"pkeyutl", "-encrypt", "-pubin", "-inkey", dir.file("login_public.pem"), "-pkeyopt",
                           "rsa_padding_mode:pkcs1", "-in", dir.file("pw"), "-out", dir.file("pw.enc")}));
    ASSERT_TRUE(enc.wait(seconds(20)));
    QString cipher = QString::fromLatin1(QByteArray::fromStdString(readFile(dir.file("pw.enc"))).toBase64());
    auto login = [&](const char* account) {
        QString body = QStringLiteral("{\"acount\":\"%1\",\"password\":\"%2\"}").arg(account, cipher);
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(fetch(url("/remoteLogin.aspx"), body.toStdString()).body))
            .object();
    };
    QJsonObject ok = login("acc");
    EXPECT_EQ(ok.value("code").toString(), "0");
    // cnMaster is the third field of the --account value the fixture passed.
    EXPECT_EQ(ok.value("cnMaster").toString(), "42");
    EXPECT_EQ(login("other").value("code").toString(), "1");
    // In status500 mode every login answers HTTP 500, and an unknown mode name is refused by the
    // control.
    ASSERT_TRUE(ctl().setLoginMode("status500"));
    EXPECT_EQ(fetch(url("/remoteLogin.aspx"), "{}").status, 500);
    EXPECT_FALSE(ctl().setLoginMode("bogus"));
}

} // namespace
