// The account login and the server discovery of the window program: the login request with its
// encrypted password, the server-information request with its dated token, their result codes and
// the texts shown to the player, automatic login at start-up and logout. Headless: the main window
// connects it to its widgets and gives it the message box.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

class CServerLink;

// One synchronous JSON POST with a time-out (the window program's request client stands behind it).
class IHttpPoster {
public:
    struct Reply {
        bool timedOut = false;
        int status = 0; // the HTTP status, 0 when none came
        QByteArray body;
    };
    virtual ~IHttpPoster() = default;
    // `timeoutMs` is the wait as the program states it; the poster applies the test time scale.
    virtual Reply syncPost(const QString& url, const QString& body, int timeoutMs) = 0;
};

// The program's poster: HttpClient's JSON POST in a nested event loop.
class HttpClientPoster : public IHttpPoster {
public:
    Reply syncPost(const QString& url, const QString& body, int timeoutMs) override;
};

struct ServerInfo {
    QString relayAddress;
    QString address;
    int port = 0;
};

class CLoginFlow : public QObject {
    Q_OBJECT
public:
    // The login requests are the main window's work; their lines carry the window's name.
    static constexpr const char* kLogPlaceClass = "CMainFrame";

    // Result codes of both requests.
    enum : int {
        kTimedOut = 801,
        kBadStatus = 802,
        kEmptyBody = 803,
        kNoJson = 804,
        kLoginRefused = 805,
        kServerInfoRefused = 806,
    };
    static constexpr int kRequestTimeoutMs = 5000;

    CLoginFlow(CServerLink& link, IHttpPoster& http, QObject* parent = nullptr);

    // The password (UTF-8) encrypted under the login public key, as base64 text; empty on failure.
    std::function<QString(const QByteArray& password)> encryptPassword;
    // A critical box with the title, the text and the one button "确认".
    std::function<void(const QString& title, const QString& text)> showCritical;
    // When set, takes the server information's p2psvr object in place of publishing the relay
    // address of the settings (a build that hosts the SDK itself reads the address from there).
    std::function<void(const QJsonObject& p2psvr)> onRelayServer;
    // Tells the service to end every remote-control session (logout).
    std::function<int()> stopRemoteControl;

    bool Login(const QString& account, const QString& password);
    int requestCommunicationServerInfo();
    // The login button: checks the fields, logs in, emits loggedIn (the window updates its pages and
    // stores its boxes there), then asks for the server information and starts the link. A call
    // while a login is under way does nothing. True when logged in.
    bool onClickLogin(const QString& account, const QString& password);
    // Enter in one of the two edits; `fromPassword` tells which. Emits focusPassword when the
    // account edit's Enter finds no password.
    void onReturnPressed(bool fromPassword, const QString& account, const QString& password);
    // The start-up part: automatic login with the saved account, then the link. True when logged in.
    bool autoLogin(bool enabled, const QString& account, const QString& password);
    void onConfirmLogoutCurrentAccount();

    // The wait of each request; 5 s unless set (tests on a loaded machine widen it).
    void setRequestTimeoutMs(int ms) { requestTimeoutMs_ = ms; }
    int requestTimeoutMs() const;

    const QByteArray& accountId() const { return accountId_; }
    const ServerInfo& serverInfo() const { return serverInfo_; }
    bool loginInProgress() const { return busy_; }

    static QString serverInfoDate(const QDateTime& local);
    static QString serverInfoToken(const std::string& salt, const QString& date);
    static QString loginBody(const QString& account, const QString& encryptedPassword);
    static QString serverInfoBody(const QString& token, const QString& date);

signals:
    void loggedIn(const QString& account);
    void loginButtonEnabled(bool enabled);
    void focusPassword();
    void loggedOut();

private:
    void critical(const QString& text);

    CServerLink& link_;
    IHttpPoster& http_;
    QByteArray accountId_;
    ServerInfo serverInfo_;
    bool busy_ = false;
    int requestTimeoutMs_ = -1;
};
