#include "app/client/loginflow.h"

#include "app/core/cutils.h"
#include "app/core/httpclient.h"

#include <QNetworkReply>
#include <memory>

#include "app/client/serverlink.h"
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "platform/environment.h"

#include "app/core/outside_json.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kBoxTitle = QStringLiteral("系统提示");

} // namespace

LoginFlow::LoginFlow(ServerLink& link, IHttpPoster& http, QObject* parent) : QObject(parent), link_(link), http_(http) {
    encryptPassword = [](const QByteArray& password) {
        using CommonUtils::CUtils;
        return QString::fromStdString(CUtils::rsa_public_encrypt(password.toStdString(), CUtils::login_public_key()));
    };
}

int LoginFlow::requestTimeoutMs() const {
    return requestTimeoutMs_ >= 0 ? requestTimeoutMs_ : kRequestTimeoutMs;
}

IHttpPoster::Reply HttpClientPoster::syncPost(const QString& url, const QString& body, int timeoutMs) {
    Reply r;
    HttpClient* client = HttpClient::create(&owner_);
    QNetworkReply* reply = client->syncPost(url, body, r.timedOut, timeoutMs);
    if (r.timedOut)
        return r; // left to finish in the background
    if (reply) {
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.body = reply->readAll();
    }
    client->deleteLater();
    return r;
}

void LoginFlow::critical(const QString& text) {
    if (showCritical)
        showCritical(kBoxTitle, text);
    else
        LOG_ERROR(",no window to show: ", text);
}

QString LoginFlow::serverInfoDate(const QDateTime& local) {
    QDate d = local.date();
    QTime t = local.time();
    return QString::asprintf("%.4d/%.2d/%.2d %.2d:%.2d:%.2d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second());
}

QString LoginFlow::serverInfoToken(const std::string& salt, const QString& date) {
    return QString::fromStdString(CommonUtils::CUtils::md5_hex(salt + date.toStdString()));
}

QString LoginFlow::loginBody(const QString& account, const QString& encryptedPassword) {
    return QStringLiteral("{\"acount\":\"%1\",\"password\":\"%2\"}")
        .arg(CommonUtils::CUtils::json_escape(account), CommonUtils::CUtils::json_escape(encryptedPassword));
}

QString LoginFlow::serverInfoBody(const QString& token, const QString& date) {
    return QStringLiteral("{\"client_id\":1,\"token\":\"%1\",\"date\":\"%2\"}")
        .arg(CommonUtils::CUtils::json_escape(token), CommonUtils::CUtils::json_escape(date));
}

bool LoginFlow::Login(const QString& account, const QString& password) {
    QString a = account.trimmed();
    QString cipher = encryptPassword ? encryptPassword(password.trimmed().toUtf8()) : QString();
    IHttpPoster::Reply reply = http_.syncPost(settings().LOGIN_BASE_URL + QStringLiteral("/remoteLogin.aspx"),
                                              loginBody(a, cipher), requestTimeoutMs());
    int result = 0;
    bool ok = false;
    int httpCode = reply.timedOut ? 0 : reply.status;
    if (reply.timedOut) {
        result = kTimedOut;
    } else if (reply.status != 200) {
        result = kBadStatus;
    } else {
        QString text = QString::fromUtf8(reply.body);
        if (text.isEmpty()) {
            result = kEmptyBody;
        } else {
            QJsonParseError err{};
            QJsonDocument doc = Utils::jsonFromOutside(text.toUtf8(), &err);
            if (err.error != QJsonParseError::NoError || doc.isEmpty() || doc.isNull()) {
                result = kNoJson;
            } else if (!doc.isObject()) {
                result = 0; // JSON, but no object: a failure under the code 0
            } else {
                QJsonObject o = doc.object();
                QJsonValue code = o.value("code");
                QString codeText = code.isString() ? code.toString() : code.toVariant().toString();
                QString msg = o.value("msg").toString();
                bool isNumber = false;
                int value = code.isString() ? code.toString().toInt(&isNumber) : 0;
                if (!code.isString() || !isNumber || value != 0) {
                    LOG_ERROR(",remoteLogin.aspx : code : ", codeText, " & ret msg : ", msg);
                    result = kLoginRefused;
                } else {
                    accountId_ = o.value("cnMaster").toString().toUtf8();
                    LOG_INFO(",remoteLogin.aspx : code : ", codeText, " & ret msg : ", msg);
                    ok = true;
                }
            }
        }
    }
    if (!ok) {
        LOG_ERROR("账号登录失败，错误码：", result, ",httpcode :", httpCode);
        critical(QStringLiteral("输入的账号或密码错误，错误码：%1.").arg(result));
    }
    return ok;
}

int LoginFlow::requestCommunicationServerInfo() {
    QString date = serverInfoDate(QDateTime::currentDateTime());
    QString token = serverInfoToken(settings().SERVER_TOKEN_SALT, date);
    IHttpPoster::Reply reply = http_.syncPost(settings().SIGNAL_BASE_URL + QStringLiteral("/register/getServerInfo"),
                                              serverInfoBody(token, date), requestTimeoutMs());
    if (reply.timedOut)
        return kTimedOut;
    if (reply.status != 200)
        return kBadStatus;
    QString text = QString::fromUtf8(reply.body);
    if (text.isEmpty())
        return kEmptyBody;
    LOG_INFO(",return json context : ", text);
    QJsonParseError err{};
    QJsonDocument doc = Utils::jsonFromOutside(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || doc.isEmpty() || doc.isNull())
        return kNoJson;
    if (!doc.isObject())
        return 0;
    QJsonObject o = doc.object();
    QJsonValue codeValue = o.value("code");
    int code = codeValue.isString() ? codeValue.toString().toInt() : 0;
    QString msg = o.value("msg").toString();
    LOG_INFO(",getServerinfo : status : ", code, " & ret msg : ", msg);
    if (code != 0)
        return kServerInfoRefused;
    if (!o.value("data").isObject())
        return 0;
    QJsonObject data = o.value("data").toObject();
    if (data.value("p2psvr").isObject() && onRelayServer) {
        onRelayServer(data.value("p2psvr").toObject());
    } else if (data.value("p2psvr").isObject()) {
        serverInfo_.relayAddress = settings().P2P_SERVER_ADDRESS;
        link_.setRelayAddress(serverInfo_.relayAddress);
        link_.createFileMap();
    } else {
        LOG_ERROR("p2psvr is not json object.");
    }
    if (data.value("signalsvr").isObject()) {
        QJsonObject s = data.value("signalsvr").toObject();
        serverInfo_.address = s.value("ip").toString();
        serverInfo_.port = s.value("port").toInt();
    } else {
        LOG_ERROR("signalsvr is not json object.");
    }
    link_.setServerAddress(serverInfo_.address, serverInfo_.port & 0xFFFF);
    return 0;
}
