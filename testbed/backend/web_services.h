// The testbed's HTTP side of the maker's backend: the account login, the server information with
// its dated token, and the downloads of update.ini and the setup program, each with scripted modes
// for the failures the client has to survive.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace backend {

class WebServices {
public:
    WebServices();
    ~WebServices();
    WebServices(const WebServices&) = delete;
    WebServices& operator=(const WebServices&) = delete;

    bool loadPrivateKey(const std::string& pemPath);
    void setSalt(const std::string& salt);
    void setFilesDir(const std::string& dir);
    void install(httplib::Server& server);

    void addAccount(const QString& account, const QString& password, const QString& cnMaster);
    // Modes of the login: normal, slow, status500, empty, nojson, array, nocode, numbercode, refuse.
    bool setLoginMode(const QString& mode, int delayMs);
    // Modes of the server information: normal, slow, status500, empty, nojson, array, refuse, nodata,
    // nop2p, nosignal.
    bool setServerInfoMode(const QString& mode, int delayMs);
    void setSignalServer(const QString& ip, int port);
    void setRelay(const QString& host, int port);
    // Modes of the downloads: normal, nolength, slow, cut, 404.
    bool setDownloadMode(const QString& mode, int delayMs, int cutAt);
    void putFile(const QString& name, const QByteArray& content);

    // Every request seen, with what the backend made of it.
    QJsonArray requests(int since) const;

private:
    QJsonObject login(const QJsonObject& body, QJsonObject& record);
    QJsonObject serverInfo(const QJsonObject& body, QJsonObject& record);
    bool fileContent(const std::string& name, QByteArray& out) const;
    QString decryptPassword(const QString& base64) const;
    int addRecord(QJsonObject record);

    mutable std::mutex mutex_;
    void* privateKey_ = nullptr; // EVP_PKEY
    std::string salt_;
    std::string filesDir_;
    struct Account {
        QString password;
        QString cnMaster;
    };
    std::map<QString, Account> accounts_;
    QString loginMode_ = "normal";
    int loginDelayMs_ = 0;
    QString infoMode_ = "normal";
    int infoDelayMs_ = 0;
    QString signalIp_ = "127.0.0.1";
    int signalPort_ = 0;
    QString relayHost_ = "127.0.0.1";
    int relayPort_ = 4118;
    QString downloadMode_ = "normal";
    int downloadDelayMs_ = 0;
    int cutAt_ = -1;
    std::map<std::string, QByteArray> files_;
    QJsonArray records_;
};

// Lower-case hex MD5 of the bytes.
std::string md5Hex(const std::string& bytes);

} // namespace backend
