// RequestRelay: the proxy of one HTTP request, a SOCKS5 relay on a loopback port of its own, run by
// the calling thread's event loop. The network access manager opens its connections on a thread of
// its own and hands none of them out; given this relay as its proxy, its connection comes here and
// the one to the server is the relay's own. So what the server sends is counted as it passes, head
// and body alike, and the connection can be cut whatever the manager's thread is busy with.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

class QTcpServer;
class RelayTunnel;

class RequestRelay : public QObject {
    Q_OBJECT
public:
    // Listens on the loopback address of the family of `serverHost` (the URL's host: an IPv6
    // address, or anything else) at a port of the system's choosing. When the server has sent more
    // than `limit` bytes, the relay cuts its connections and emits limitPassed.
    RequestRelay(qint64 limit, const QString& serverHost, QObject* parent = nullptr);
    ~RequestRelay() override;

    // False when no port could be had; proxy() then leads nowhere, so nothing goes out unwatched.
    bool listening() const;
    // The proxy for the manager. The server's host goes to the relay as the URL gives it, and the
    // relay makes the connection to it: the manager connects to the relay once (again only when
    // it retries), not once for each of the host's addresses.
    QNetworkProxy proxy() const;
    // What the relay has taken from the server's connections so far.
    qint64 received() const { return received_; }
    // Ends every connection at once and takes no more. Those to the server are reset, so a sender
    // that had filled its window hears the end now and not at its next probe of the window,
    // seconds later.
    void cut();

signals:
    void limitPassed();

private:
    friend class RelayListener;
    friend class RelayTunnel;

    void take(qintptr fd);
    // Counts bytes taken from a server; false once they passed the limit and all was cut.
    bool taken(qint64 n);

    qint64 limit_;
    QHostAddress loopback_;
    QTcpServer* listener_ = nullptr;
    QList<RelayTunnel*> tunnels_;
    qint64 received_ = 0;
    bool cut_ = false;
};
