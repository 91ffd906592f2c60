#include "app/core/httpclient.h"

#include "app/core/request_relay.h"
#include "platform/environment.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>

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
    // The answer's head is read on the network thread a byte at a time, outside any limit, and
    // while its lines keep coming that thread may hear no abort. So the request goes through a relay
    // of ours that holds the connection to the server: past the limit, head included, or at the
    // time-out, that connection is cut, which ends the read.
    RequestRelay relay(kMaxReplyBytes, target.host());
    manager_->setProxy(relay.proxy());
    QNetworkReply* reply = manager_->post(request, data);
    if (!relay.listening())
        reply->abort();
    // The network thread reads ahead only this far, so an answer cannot pile up in memory before
    // the checks below see it; it stops short of the size by up to a chunk, so the size is well
    // above the limit. The network thread hears of the size only once the request is set up
    // there, which happens at once or at the next turn of the event loop; it is given at both
    // moments, and again when the answer's head has come.
    auto limitReadAhead = [reply] { reply->setReadBufferSize(2 * kMaxReplyBytes); };
    limitReadAhead();
    QMetaObject::invokeMethod(reply, limitReadAhead, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, reply, limitReadAhead);
    auto cutOff = [reply, &relay] {
        reply->abort();
        relay.cut();
    };
    auto cutWhenTooLarge = [reply, &cutOff] {
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if ((known && announced > kMaxReplyBytes) || reply->bytesAvailable() > kMaxReplyBytes)
            cutOff();
    };
    // What refers to this call's relay ends with the call.
    QObject thisCall;
    connect(reply, &QNetworkReply::metaDataChanged, &thisCall, cutWhenTooLarge);
    connect(reply, &QNetworkReply::readyRead, &thisCall, cutWhenTooLarge);
    connect(&relay, &RequestRelay::limitPassed, &thisCall, cutOff);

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
    // The relay goes with this call and the manager's connection to it closes: a finished reply
    // has all it will get.
    return reply;
}
