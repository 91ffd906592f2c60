#include "app/core/request_relay.h"

#include "app/core/logger.h"
#include "platform/own_connection.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a tunnel holds of one direction at a time: a read of at most this much, taken only while
// less than this waits to go out on the other side, so neither side's flood piles up here.
constexpr qint64 kChunk = 64 * 1024;
// The longest greeting or request SOCKS allows (a 255-byte name, 255 methods).
constexpr int kMaxHandshake = 600;
// The manager connects once, and again when it retries; far more is no request of ours.
constexpr int kMostTunnels = 8;

constexpr char kVersion = 5;
constexpr char kNoAuthentication = 0;
constexpr char kNoAcceptableMethod = char(0xFF);
constexpr char kConnect = 1;
constexpr char kIpv4 = 1;
constexpr char kDomainName = 3;
constexpr char kIpv6 = 4;
// Answer codes: the manager turns them into the errors a direct connection would have given.
constexpr char kSucceeded = 0;
constexpr char kGeneralFailure = 1;
constexpr char kNotAllowed = 2;
constexpr char kNetworkUnreachable = 3;
constexpr char kHostUnreachable = 4;
constexpr char kConnectionRefused = 5;
constexpr char kCommandNotSupported = 7;
constexpr char kAddressTypeNotSupported = 8;

QByteArray twoBytes(char a, char b) {
    const char both[2] = {a, b};
    return QByteArray(both, 2);
}

char answerCodeFor(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return kConnectionRefused;
    case QAbstractSocket::HostNotFoundError:
        return kHostUnreachable;
    case QAbstractSocket::NetworkError:
        return kNetworkUnreachable;
    case QAbstractSocket::SocketAccessError:
        return kNotAllowed;
    default:
        return kGeneralFailure;
    }
}

} // namespace

// Judges each connection before it becomes a socket: only the manager's are taken.
class RelayListener : public QTcpServer {
public:
    explicit RelayListener(RequestRelay& relay) : QTcpServer(&relay), relay_(relay) {}

protected:
    void incomingConnection(qintptr fd) override { relay_.take(fd); }

private:
    RequestRelay& relay_;
};

// One connection of the manager: its SOCKS greeting and request, then the relay's own connection
// to the server, and the bytes both ways.
class RelayTunnel : public QObject {
public:
    RelayTunnel(RequestRelay& relay, QTcpSocket* manager) : QObject(&relay), relay_(relay), manager_(manager) {
        manager_->setParent(this);
        manager_->setReadBufferSize(kChunk);
        connect(manager_, &QTcpSocket::readyRead, this, &RelayTunnel::fromManager);
        connect(manager_, &QTcpSocket::bytesWritten, this, &RelayTunnel::toManager);
        connect(manager_, &QTcpSocket::disconnected, this, &RelayTunnel::managerGone);
        fromManager();
    }
    ~RelayTunnel() override {
        // The sockets go with this object; nothing they report then concerns it.
        manager_->disconnect(this);
        if (server_)
            server_->disconnect(this);
    }

    void cut() {
        stage_ = Stage::Done;
        if (server_) {
            // After a graceful close, a sender that had filled the window would hear of it only
            // at its next probe of the window; a reset tells it at once.
            const qintptr fd = server_->socketDescriptor();
            if (fd >= 0) {
                const linger reset{1, 0};
                ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            server_->abort();
        }
        manager_->abort();
    }

private:
    enum class Stage { Greeting, Request, Connecting, Relaying, Done };

    void fromManager() {
        if (stage_ == Stage::Greeting || stage_ == Stage::Request) {
            handshake();
            return;
        }
        if (stage_ != Stage::Relaying)
            return; // read once the server is connected; the manager waits for the answer meanwhile
        while (server_->bytesToWrite() < kChunk && manager_->bytesAvailable() > 0)
            server_->write(manager_->read(kChunk));
    }

    void toManager() {
        if (stage_ != Stage::Relaying)
            return;
        while (manager_->bytesToWrite() < kChunk && server_->bytesAvailable() > 0) {
            const QByteArray chunk = server_->read(kChunk);
            if (!relay_.taken(chunk.size()))
                return;
            manager_->write(chunk);
        }
        if (serverEnded_ && server_->bytesAvailable() == 0)
            finish();
    }

    void handshake() {
        handshake_ += manager_->read(kMaxHandshake + 1 - handshake_.size());
        if (handshake_.size() > kMaxHandshake) {
            finish();
            return;
        }
        const auto byte = [this](int i) { return static_cast<unsigned char>(handshake_.at(i)); };
        if (stage_ == Stage::Greeting) {
            if (handshake_.size() >= 1 && handshake_.at(0) != kVersion) {
                finish();
                return;
            }
            if (handshake_.size() < 2 || handshake_.size() < 2 + byte(1))
                return;
            const QByteArray methods = handshake_.mid(2, byte(1));
            handshake_.remove(0, 2 + byte(1));
            if (!methods.contains(kNoAuthentication)) {
                manager_->write(twoBytes(kVersion, kNoAcceptableMethod));
                finish();
                return;
            }
            manager_->write(twoBytes(kVersion, kNoAuthentication));
            stage_ = Stage::Request;
        }
        if (handshake_.size() < 4)
            return;
        if (handshake_.at(0) != kVersion) {
            finish();
            return;
        }
        int addressEnd = 0;
        switch (handshake_.at(3)) {
        case kIpv4:
            addressEnd = 4 + 4;
            break;
        case kIpv6:
            addressEnd = 4 + 16;
            break;
        case kDomainName:
            if (handshake_.size() < 5)
                return;
            addressEnd = 5 + byte(4);
            break;
        default:
            answer(kAddressTypeNotSupported);
            finish();
            return;
        }
        if (handshake_.size() < addressEnd + 2)
            return;
        if (handshake_.at(1) != kConnect) {
            answer(kCommandNotSupported);
            finish();
            return;
        }
        const quint16 port = qFromBigEndian<quint16>(handshake_.constData() + addressEnd);
        QString host;
        QHostAddress address;
        if (handshake_.at(3) == kIpv4)
            address.setAddress(qFromBigEndian<quint32>(handshake_.constData() + 4));
        else if (handshake_.at(3) == kIpv6)
            address.setAddress(reinterpret_cast<const quint8*>(handshake_.constData() + 4));
        else if (!address.setAddress(QString::fromLatin1(handshake_.mid(5, byte(4)))))
            host = QString::fromLatin1(handshake_.mid(5, byte(4)));
        early_ = handshake_.mid(addressEnd + 2);
        handshake_.clear();
        stage_ = Stage::Connecting;
        connectServer(host, address, port);
    }

    void connectServer(const QString& host, const QHostAddress& address, quint16 port) {
        server_ = new QTcpSocket(this);
        server_->setProxy(QNetworkProxy::NoProxy);
        // Read from the system only as far as this: the rest waits in the server's window.
        server_->setReadBufferSize(kChunk);
        connect(server_, &QTcpSocket::connected, this, &RelayTunnel::serverConnected);
        connect(server_, &QTcpSocket::readyRead, this, &RelayTunnel::toManager);
        connect(server_, &QTcpSocket::bytesWritten, this, &RelayTunnel::fromManager);
        connect(server_, &QTcpSocket::disconnected, this, &RelayTunnel::serverGone);
        connect(server_, &QAbstractSocket::errorOccurred, this, &RelayTunnel::serverFailed);
        // A name is looked up here, its addresses tried one after the other on this one socket.
        if (host.isEmpty())
            server_->connectToHost(address, port);
        else
            server_->connectToHost(host, port);
    }

    void serverConnected() {
        if (stage_ != Stage::Connecting)
            return;
        answer(kSucceeded);
        stage_ = Stage::Relaying;
        server_->write(early_);
        early_.clear();
        fromManager();
        toManager();
    }

    void serverFailed() {
        if (stage_ == Stage::Connecting) {
            answer(answerCodeFor(server_->error()));
            finish();
            return;
        }
        // Closed or reset while relaying: what came before goes to the manager, then the end.
        serverGone();
    }

    void serverGone() {
        if (stage_ != Stage::Relaying)
            return;
        serverEnded_ = true;
        toManager();
    }

    void managerGone() {
        // The manager is done with the answer, or gave it up: the server's connection ends with it.
        if (server_ && stage_ != Stage::Done)
            server_->abort();
        stage_ = Stage::Done;
    }

    // The SOCKS answer to the request: `code` 0 with the relay's own end towards the server.
    void answer(char code) {
        QByteArray a = twoBytes(kVersion, code);
        a += '\0';
        const QHostAddress bound = code == kSucceeded ? server_->localAddress() : QHostAddress();
        if (bound.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR six = bound.toIPv6Address();
            a += kIpv6;
            a += QByteArray(reinterpret_cast<const char*>(six.c), 16);
        } else {
            a += kIpv4;
            const quint32 four = qToBigEndian<quint32>(bound.toIPv4Address());
            a += QByteArray(reinterpret_cast<const char*>(&four), 4);
        }
        const quint16 port = qToBigEndian<quint16>(code == kSucceeded ? server_->localPort() : 0);
        a += QByteArray(reinterpret_cast<const char*>(&port), 2);
        manager_->write(a);
    }

    // Ends the manager's connection once what is queued for it has gone out.
    void finish() {
        stage_ = Stage::Done;
        manager_->disconnectFromHost();
    }

    RequestRelay& relay_;
    QTcpSocket* manager_;
    QTcpSocket* server_ = nullptr;
    Stage stage_ = Stage::Greeting;
    QByteArray handshake_;
    QByteArray early_; // what the manager sent after its request, before the server was connected
    bool serverEnded_ = false;
};

RequestRelay::RequestRelay(qint64 limit, const QString& serverHost, QObject* parent)
    : QObject(parent), limit_(limit), listener_(new RelayListener(*this)) {
    // The manager reaches a server given by its address only through a proxy of the same family.
    const bool six = QHostAddress(serverHost).protocol() == QAbstractSocket::IPv6Protocol;
    loopback_ = six ? QHostAddress(QHostAddress::LocalHostIPv6) : QHostAddress(QHostAddress::LocalHost);
    listener_->setProxy(QNetworkProxy::NoProxy);
    if (!listener_->listen(loopback_, 0))
        LOG_ERROR(",no port for the request's relay: ", listener_->errorString());
}

RequestRelay::~RequestRelay() = default;

bool RequestRelay::listening() const {
    return listener_->isListening();
}

QNetworkProxy RequestRelay::proxy() const {
    // Port 0 when not listening: the manager's connect is refused, and it never goes direct.
    QNetworkProxy p(QNetworkProxy::Socks5Proxy, loopback_.toString(), listener_->serverPort());
    // With the name lookup left to the proxy the manager makes one connection; looking the name up
    // itself, it may try an IPv4 and an IPv6 connection at once.
    p.setCapabilities(QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
    return p;
}

void RequestRelay::take(qintptr fd) {
    const platform::ConnectionOrigin origin = platform::acceptedConnectionOrigin(static_cast<int>(fd));
    // Any local user can connect to a loopback port; only the manager's own connections are served.
    if (origin == platform::ConnectionOrigin::Unknown)
        LOG_ERROR(",refused a connection to the request's relay: could not tell who made it");
    else if (origin == platform::ConnectionOrigin::Elsewhere)
        LOG_ERROR(",refused a connection to the request's relay that no socket of this program made");
    if (origin != platform::ConnectionOrigin::ThisProcess || cut_ || tunnels_.size() >= kMostTunnels) {
        ::close(static_cast<int>(fd));
        return;
    }
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    if (!socket->setSocketDescriptor(fd)) {
        ::close(static_cast<int>(fd));
        delete socket;
        return;
    }
    tunnels_.append(new RelayTunnel(*this, socket));
}

bool RequestRelay::taken(qint64 n) {
    received_ += n;
    if (received_ <= limit_)
        return true;
    cut();
    emit limitPassed();
    return false;
}

void RequestRelay::cut() {
    if (cut_)
        return;
    cut_ = true;
    listener_->close();
    for (RelayTunnel* t : tunnels_)
        t->cut();
}
