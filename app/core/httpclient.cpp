#include "app/core/httpclient.h"

#include "platform/connection_watch.h"
#include "platform/environment.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>

namespace {

// How often the connection's received bytes are looked at while the answer comes.
constexpr int kWatchPeriodMs = 20;

} // namespace

HttpClient* HttpClient::create(QObject* parent) {
    return new HttpClient(parent);
}

// The manager is the client's child and takes its replies with it.
HttpClient::HttpClient(QObject* parent) : QObject(parent), manager_(new QNetworkAccessManager(this)) {}

HttpClient::~HttpClient() = default;

QNetworkReply* HttpClient::syncPost(const QString& url, const QString& body, bool& timedOut, int timeoutMs) {
    QByteArray data = QTextCodec::codecForName("UTF-8")->fromUnicode(body);
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QUrl target(url, QUrl::TolerantMode);
    request.setUrl(target);
    const QHostAddress literal(target.host());
    platform::NewTcpConnection connection(
        static_cast<uint16_t>(target.port(target.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80)),
        literal.isNull() ? std::string() : literal.toString().toStdString());
    QNetworkReply* reply = manager_->post(request, data);
    // The network thread reads ahead only this far, so an endless answer cannot pile up in
    // memory before the checks below see it; it stops short of the size by up to a chunk, so the
    // size is well above the limit. The network thread hears of the size only once the request is
    // set up there, which happens at once or at the next turn of the event loop; it is given at
    // both moments, and again when the answer's head has come.
    auto limitReadAhead = [reply] { reply->setReadBufferSize(2 * kMaxReplyBytes); };
    limitReadAhead();
    QMetaObject::invokeMethod(reply, limitReadAhead, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, reply, limitReadAhead);
    auto abortWhenTooLarge = [reply] {
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if ((known && announced > kMaxReplyBytes) || reply->bytesAvailable() > kMaxReplyBytes)
            reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, abortWhenTooLarge);
    connect(reply, &QNetworkReply::readyRead, reply, abortWhenTooLarge);

    // The answer's head is read on the network thread a byte at a time, outside any limit, and
    // while its lines keep coming that thread hears no abort. So the connection itself is watched:
    // past the limit, head included, or at the time-out, it is cut, which ends that read.
    auto cutOff = [reply, &connection] {
        reply->abort();
        connection.cut();
    };
    QTimer watch;
    connect(&watch, &QTimer::timeout, reply, [&connection, &cutOff] {
        if (connection.received() > kMaxReplyBytes)
            cutOff();
    });
    watch.start(kWatchPeriodMs);

    QEventLoop loop;
    QMetaObject::Connection done = connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(platform::scaledTimeoutMs(timeoutMs));
    // A reply that has already finished would never signal again.
    if (!reply->isFinished())
        loop.exec();

    if (!timer.isActive() && !reply->isFinished()) {
        disconnect(done);
        timedOut = true;
        // Nobody reads a timed-out reply: the connection and what it has buffered go now.
        cutOff();
        deleteLater();
    } else {
        timer.stop();
        timedOut = false;
    }
    return reply;
}
