// HttpClient: a JSON POST that waits for its reply in a nested event loop, for at most a given
// time. One client serves one request; the client, its network access manager and the manager's
// replies live until the client's parent is destroyed, or until a timed-out request lets them go.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

class HttpClient : public QObject {
    Q_OBJECT
public:
    // Far above what the login and server-information answers need, head and body together; a
    // peer that sends more is cut off instead of being buffered.
    static constexpr qint64 kMaxReplyBytes = 1024 * 1024;

    // A new client owned by `parent`.
    static HttpClient* create(QObject* parent);
    ~HttpClient() override;

    // Posts `body` (UTF-8, "application/json") to `url` and waits up to `timeoutMs` (scaled by the
    // test time scale). Returns the reply, also after a time-out; `timedOut` tells which ended the
    // wait. A reply whose head and body grow past kMaxReplyBytes is aborted at once (finished, with
    // OperationCanceledError and no body) and its connection closed, also while the head is still
    // coming. A timed-out request is aborted and its connection closed too, and the client frees
    // itself and its reply at the next turn of the event loop; the caller does not touch them.
    QNetworkReply* syncPost(const QString& url, const QString& body, bool& timedOut, int timeoutMs);

private:
    explicit HttpClient(QObject* parent);
    QNetworkAccessManager* manager_;
};
