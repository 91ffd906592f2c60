// HttpClient: a JSON POST that waits for its reply in a nested event loop, for at most a given
// time. One client serves one request; the client, its network access manager and the manager's
// replies live until the client's parent is destroyed.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

class HttpClient : public QObject {
    Q_OBJECT
public:
    // A new client owned by `parent`.
    static HttpClient* create(QObject* parent);
    ~HttpClient() override;

    // Posts `body` (UTF-8, "application/json") to `url` and waits up to `timeoutMs` (scaled by the
    // test time scale). Returns the reply, also after a time-out; `timedOut` tells which ended the
    // wait. A timed-out request goes on in the background; the caller does not touch its reply.
    QNetworkReply* syncPost(const QString& url, const QString& body, bool& timedOut, int timeoutMs);

private:
    explicit HttpClient(QObject* parent);
    QNetworkAccessManager* manager_;
};
