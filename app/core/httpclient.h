// HttpClient: a JSON POST that waits for its reply in a nested event loop, for at most a given
// time. One client serves one request; the client and its reply live until the client's parent is
// destroyed, or until a timed-out request lets them go. The transfer is libcurl's, as every other
// HTTP transfer of the program: the same proxy variables, both address families of a name tried side
// by side, and every byte of the answer seen as it comes.
#pragma once

#include <QObject>
#include <QString>

class QNetworkReply;

class HttpClient : public QObject {
    Q_OBJECT
public:
    // Far above what the login and server-information answers need, head and body together; a
    // peer that sends more is cut off instead of being buffered.
    static constexpr qint64 kMaxReplyBytes = 1024 * 1024;
    // The head alone stops short of what libcurl holds of a head (300 KiB), so that a head too
    // long is always cut off here, with one outcome.
    static constexpr qint64 kMaxHeadBytes = 256 * 1024;

    // A new client owned by `parent`.
    static HttpClient* create(QObject* parent);
    ~HttpClient() override;

    // Posts `body` (UTF-8, "application/json") to `url` and waits up to `timeoutMs` (scaled by the
    // test time scale), no more and no less. Returns the reply, a child of the client, also after a
    // time-out; `timedOut` tells which ended the wait. The reply is finished when this returns: it
    // carries the HTTP status attribute and the whole body only when the answer came complete, and
    // otherwise an error and no status. An answer whose head and body grow past kMaxReplyBytes, or
    // whose head grows past kMaxHeadBytes, is cut off at once (OperationCanceledError). A timed-out request is cut off
    // too, and the client frees itself and its reply at the next turn of the event loop; the caller does not touch
    // them.
    QNetworkReply* syncPost(const QString& url, const QString& body, bool& timedOut, int timeoutMs);

private:
    explicit HttpClient(QObject* parent);
};
