#include "tests/link/link_fixture.h"

#include "app/core/logger.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>

namespace linktest {

namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "link_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

bool g_ready = false;

} // namespace

World& world() {
    static World* w = [] {
        static World v;
        app();
        v.env = std::make_unique<testsupport::ScopedEnvironment>(kTimeScale);
        g_ready = v.backend.start(*v.env);
        QString base = v.backend.baseUrl();
        v.env->writeSettings({{"LOGIN_BASE_URL", base.toStdString()}, {"SIGNAL_BASE_URL", base.toStdString()}});
        std::filesystem::create_directories(v.env->root() + "/log");
        v.logPath = v.env->root() + "/log/link.log";
        Logger::instance(v.logPath);
        return &v;
    }();
    return *w;
}

bool worldReady() {
    world();
    return g_ready;
}

bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    QTimer tick;
    tick.start(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

IHttpPoster::Reply QtHttpPoster::syncPost(const QString& url, const QString& body, int timeoutMs) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = manager.post(request, body.toUtf8());
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    Reply r;
    if (!timer.isActive()) {
        r.timedOut = true;
        reply->abort();
        return r;
    }
    timer.stop();
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    return r;
}

QString encryptWithTestKey(const QByteArray& plain) {
    FILE* f = std::fopen(testsupport::binPath("login_public.pem").c_str(), "rb");
    if (!f)
        return QString();
    EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    QString out;
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
    if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, in, static_cast<size_t>(plain.size())) > 0) {
        QByteArray cipher(static_cast<int>(len), '\0');
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, in,
                             static_cast<size_t>(plain.size())) > 0) {
            cipher.truncate(static_cast<int>(len));
            out = QString::fromLatin1(cipher.toBase64());
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

std::string logText() {
    return testsupport::readFile(world().logPath);
}

} // namespace linktest
