/*
 * Runs the testbed's HTTP backend on cpp-httplib. install registers two JSON POST routes (login
 * and server information) and GET routes for downloads. Each handler copies its scripted mode and
 * delay under mutex_, answers, and appends a record to records_, which requests() returns later.
 * The setters and the handlers share fields guarded by the one mutex, so a test can change modes
 * while the server's threads are answering. Login decrypts an RSA-encrypted password with the key
 * from loadPrivateKey. Server information checks a token against md5Hex of salt_ followed by the
 * date text. Downloads come from putFile contents first, then from filesDir_.
 */
#include "testbed/backend/web_services.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace backend {

namespace {

// The names setLoginMode accepts; any other name is refused there, so loginMode_ only ever holds
// one of these or its default.
const QStringList kLoginModes{"normal", "slow",       "status500", "empty",    "nojson",         "array",
                              "nocode", "numbercode", "refuse",    "oversize", "oversizechunked"};
// The names setServerInfoMode accepts. "nodata", "nop2p" and "nosignal" only trim the success
// reply in serverInfo; the rest are handled as for login.
const QStringList kInfoModes{"normal", "slow",   "status500", "empty",    "nojson",   "array",
                             "refuse", "nodata", "nop2p",     "nosignal", "oversize", "oversizechunked"};

// What the oversized answers send: a JSON text of one byte more than a client keeps of an answer
// (1 MiB), its length announced or sent in chunks without one.
constexpr size_t kOversizedBody = 1024 * 1024 + 1;
// The names setDownloadMode accepts. Here "slow" delays each piece of the body, not the whole
// answer.
const QStringList kDownloadModes{"normal", "nolength", "slow", "cut", "404"};

std::string jsonText(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// A zero or negative delay returns at once, so a mode left with delay 0 costs nothing.
void sleepMs(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The scripted failures shared by both JSON services; false when the mode is not one of them.
bool scriptedFailure(const QString& mode, httplib::Response& res) {
    // Each branch fills res itself. The caller then skips login or serverInfo, so records for
    // these modes hold only the request fields and no verdict.
    if (mode == "status500") {
        res.status = 500;
        res.set_content("internal error", "text/plain");
    } else if (mode == "empty") {
        res.set_content("", "application/json");
    } else if (mode == "nojson") {
        res.set_content("<html>not json</html>", "text/html");
    } else if (mode == "array") {
        res.set_content("[]", "application/json");
    } else if (mode == "oversize") {
        // Two quote characters around kOversizedBody - 2 x's make a valid JSON string of exactly
        // kOversizedBody bytes (1048577).
        res.set_content("\"" + std::string(kOversizedBody - 2, 'x') + "\"", "application/json");
    } else if (mode == "oversizechunked") {
        // No length is announced; pieces are produced until offset reaches kOversizedBody.
        res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= kOversizedBody) {
                sink.done();
                return true;
            }
            // Pieces are at most 65536 bytes. Since 1048577 = 16 × 65536 + 1, sixteen full pieces
            // go out and then a one-byte piece.
            const std::string piece(std::min<size_t>(64 * 1024, kOversizedBody - offset), ' ');
            // The provider returns what write returns, so a failed write stops the stream.
            return sink.write(piece.data(), piece.size());
        });
    } else {
        // res is left untouched so the caller builds the normal reply.
        return false;
    }
    return true;
}

} // namespace

// Hashes in one call with EVP_Digest, then writes each of the len digest bytes (16 for MD5) as two
// lower-case hex digits, giving 32 characters.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    // Room for two hex digits plus the terminator snprintf writes.
    char b[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(b, sizeof(b), "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

WebServices::WebServices() = default;

// privateKey_ is held as void* and cast back here; freeing a null pointer does nothing, so a key
// that was never loaded needs no check.
WebServices::~WebServices() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(privateKey_));
}

// The file is read and parsed without the lock; only the swap of keys happens under it. A failed
// open or parse returns false and keeps the previous key.
bool WebServices::loadPrivateKey(const std::string& pemPath) {
    FILE* f = std::fopen(pemPath.c_str(), "rb");
    if (!f)
        return false;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    EVP_PKEY_free(static_cast<EVP_PKEY*>(privateKey_));
    privateKey_ = key;
    return true;
}

void WebServices::setSalt(const std::string& salt) {
    std::lock_guard<std::mutex> lock(mutex_);
    salt_ = salt;
}

void WebServices::setFilesDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    filesDir_ = dir;
}

// Adding an existing account replaces its password and cnMaster.
void WebServices::addAccount(const QString& account, const QString& password, const QString& cnMaster) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[account] = Account{password, cnMaster};
}

// An unknown name returns false and leaves both the mode and the delay as they were. The delay is
// only used in "slow" mode.
bool WebServices::setLoginMode(const QString& mode, int delayMs) {
    if (!kLoginModes.contains(mode))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    loginMode_ = mode;
    loginDelayMs_ = delayMs;
    return true;
}

bool WebServices::setServerInfoMode(const QString& mode, int delayMs) {
    if (!kInfoModes.contains(mode))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    infoMode_ = mode;
    infoDelayMs_ = delayMs;
    return true;
}

void WebServices::setSignalServer(const QString& ip, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    signalIp_ = ip;
    signalPort_ = port;
}

void WebServices::setRelay(const QString& host, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    relayHost_ = host;
    relayPort_ = port;
}

// In "cut" mode, cutAt is the number of bytes sent. A negative value, or one not below the file
// size, falls back to half the file.
bool WebServices::setDownloadMode(const QString& mode, int delayMs, int cutAt) {
    if (!kDownloadModes.contains(mode))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    downloadMode_ = mode;
    downloadDelayMs_ = delayMs;
    cutAt_ = cutAt;
    return true;
}

void WebServices::putFile(const QString& name, const QByteArray& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name.toStdString()] = content;
}

// Indices start at 1, so since 0 returns everything, and passing the last index seen returns only
// newer records.
QJsonArray WebServices::requests(int since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    for (const QJsonValue& v : records_) {
        if (v.toObject().value("index").toInt() > since)
            out.append(v);
    }
    return out;
}

// The index is taken from the count under the same lock as the append, so indices follow append
// order without gaps: the third record gets 3. time_ms is a double because QJsonValue keeps
// numbers as doubles.
int WebServices::addRecord(QJsonObject record) {
    std::lock_guard<std::mutex> lock(mutex_);
    int index = records_.size() + 1;
    record["index"] = index;
    record["time_ms"] = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    records_.append(record);
    return index;
}

// Decrypts base64 RSA PKCS#1 v1.5 ciphertext. An empty string comes back when no key is loaded or
// any step fails. The first EVP_PKEY_decrypt call, with a null output, only asks for an upper
// bound on the length; the second call writes the plaintext.
QString WebServices::decryptPassword(const QString& base64) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!privateKey_)
        return QString();
    QByteArray cipher = QByteArray::fromBase64(base64.toLatin1());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(privateKey_), nullptr);
    QString plain;
    size_t outLen = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &outLen, reinterpret_cast<const unsigned char*>(cipher.constData()),
                         static_cast<size_t>(cipher.size())) > 0) {
        QByteArray out(static_cast<int>(outLen), '\0');
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                             reinterpret_cast<const unsigned char*>(cipher.constData()),
                             static_cast<size_t>(cipher.size())) > 0) {
            // The second call sets outLen to the real plaintext length, which can be below the
            // bound the first call gave.
            out.truncate(static_cast<int>(outLen));
            plain = QString::fromUtf8(out);
        }
    }
    // Also reached when context creation failed; freeing a null context does nothing.
    EVP_PKEY_CTX_free(ctx);
    return plain;
}

// The password is decrypted before mutex_ is taken because decryptPassword locks the same
// non-recursive mutex itself. The account comes from the key "acount".
QJsonObject WebServices::login(const QJsonObject& body, QJsonObject& record) {
    QString account = body.value("acount").toString();
    QString password = decryptPassword(body.value("password").toString());
    record["account"] = account;
    record["password"] = password;
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonObject reply;
    auto it = accounts_.find(account);
    // In "refuse" mode even correct credentials are rejected, and the record shows accepted false.
    bool ok = it != accounts_.end() && it->second.password == password && loginMode_ != "refuse";
    record["accepted"] = ok;
    if (loginMode_ == "nocode") {
        reply["msg"] = "no code";
    } else if (loginMode_ == "numbercode") {
        reply["code"] = 0; // a number, not the text the client requires
        reply["msg"] = "success";
        // ok is tested before it is dereferenced, because it may be accounts_.end().
        reply["cnMaster"] = ok ? it->second.cnMaster : QString();
    } else if (ok) {
        reply["code"] = "0";
        reply["msg"] = "success";
        reply["cnMaster"] = it->second.cnMaster;
    } else {
        reply["code"] = "1";
        reply["msg"] = QStringLiteral("账号或密码错误");
    }
    return reply;
}

QJsonObject WebServices::serverInfo(const QJsonObject& body, QJsonObject& record) {
    QString date = body.value("date").toString();
    QString token = body.value("token").toString();
    std::lock_guard<std::mutex> lock(mutex_);
    // The pattern fixes the exact layout: two-digit fields and one space. fromString then rejects
    // impossible values such as month 13.
    static const QRegularExpression dateForm(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}$"));
    bool dateOk =
        dateForm.match(date).hasMatch() && QDateTime::fromString(date, QStringLiteral("yyyy/MM/dd HH:mm:ss")).isValid();
    // The token must equal the MD5 hex of salt_ with the date text appended, exactly as the client
    // sent that text.
    bool tokenOk = token.toStdString() == md5Hex(salt_ + date.toStdString());
    // toInt(-1) turns a missing or non-numeric client_id into -1, so a client_id sent as the
    // string "1" fails too.
    bool clientOk = body.value("client_id").toInt(-1) == 1;
    record["date"] = date;
    record["date_ok"] = dateOk;
    record["token_ok"] = tokenOk;
    record["client_id_ok"] = clientOk;
    QJsonObject reply;
    // The message names the first failing check in the order date, token, client, then "refuse".
    if (!dateOk || !tokenOk || !clientOk || infoMode_ == "refuse") {
        reply["code"] = "1";
        reply["msg"] = !dateOk ? "bad date" : (!tokenOk ? "bad token" : (!clientOk ? "bad client" : "refused"));
        return reply;
    }
    reply["code"] = "0";
    reply["msg"] = "success";
    if (infoMode_ == "nodata")
        return reply;
    QJsonObject data;
    if (infoMode_ != "nop2p")
        data["p2psvr"] = QJsonObject{{"ip", relayHost_},
                                     {"port", relayPort_},
                                     {"ipaddr", QStringLiteral("%1:%2").arg(relayHost_).arg(relayPort_)}};
    if (infoMode_ != "nosignal")
        data["signalsvr"] = QJsonObject{{"ip", signalIp_}, {"port", signalPort_}};
    reply["data"] = data;
    return reply;
}

// Stored files win. Otherwise the disk is read only when filesDir_ is set and the name has no
// slash and no "..". An empty filesDir_ limits lookups to putFile contents.
bool WebServices::fileContent(const std::string& name, QByteArray& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    if (it != files_.end()) {
        out = it->second;
        return true;
    }
    if (filesDir_.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return false;
    QFile f(QString::fromStdString(filesDir_ + "/" + name));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    out = f.readAll();
    return true;
}

void WebServices::install(httplib::Server& server) {
    // Builds one handler per route; isLogin chooses which mode, delay and checker it uses.
    auto jsonService = [this](bool isLogin) {
        return [this, isLogin](const httplib::Request& req, httplib::Response& res) {
            QString mode;
            int delay = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                mode = isLogin ? loginMode_ : infoMode_;
                delay = isLogin ? loginDelayMs_ : infoDelayMs_;
            }
            // The raw request is captured before any parsing, so even malformed or
            // scripted-failure requests leave a record.
            QJsonObject record{{"path", QString::fromStdString(req.path)},
                               {"body", QString::fromUtf8(req.body.data(), static_cast<int>(req.body.size()))},
                               {"content_type", QString::fromStdString(req.get_header_value("Content-Type"))},
                               {"mode", mode}};
            if (mode == "slow")
                sleepMs(delay);
            if (!scriptedFailure(mode, res)) {
                // A body that is not JSON, or not an object, gives an empty object; every field
                // then reads as missing and the checks fail.
                QJsonObject body =
                    QJsonDocument::fromJson(QByteArray(req.body.data(), static_cast<int>(req.body.size()))).object();
                QJsonObject reply = isLogin ? login(body, record) : serverInfo(body, record);
                res.set_content(jsonText(reply), "application/json");
            }
            addRecord(record);
        };
    };
    server.Post("/remoteLogin.aspx", jsonService(true));
    server.Post("/register/getServerInfo", jsonService(false));

    // The download handler logs the request, then either answers 404 or streams the file as the
    // download mode dictates.
    auto download = [this](const httplib::Request& req, httplib::Response& res) {
        // The route's first capture group holds either the name after /download/ or one of the two
        // root file names.
        std::string name = req.matches[1];
        QString mode;
        int delay = 0;
        int cutAt = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mode = downloadMode_;
            delay = downloadDelayMs_;
            cutAt = cutAt_;
        }
        // query is the target minus the path, such as "?v=2", and is empty when there is none. The
        // record is added before the lookup, so 404s are logged too.
        addRecord(QJsonObject{{"path", QString::fromStdString(req.path)},
                              {"method", QString::fromStdString(req.method)},
                              {"query", QString::fromStdString(req.target.substr(req.path.size()))},
                              {"mode", mode}});
        QByteArray content;
        if (mode == "404" || !fileContent(name, content)) {
            res.status = 404;
            res.set_content("<html><body>404 Not Found</body></html>", "text/html");
            return;
        }
        // The providers run after the handler returns, while the response is written; the shared
        // pointer keeps the bytes alive until then.
        auto data = std::make_shared<QByteArray>(content);
        const char* type = "application/octet-stream";
        if (mode == "nolength") {
            // No Content-Length is sent; 4096-byte chunks go out until offset reaches the size,
            // then done() ends the stream.
            res.set_chunked_content_provider(type, [data](size_t offset, httplib::DataSink& sink) {
                if (offset < static_cast<size_t>(data->size())) {
                    size_t n = std::min<size_t>(4096, data->size() - offset);
                    sink.write(data->constData() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
            return;
        }
        size_t total = static_cast<size_t>(data->size());
        size_t limit = total;
        if (mode == "cut")
            limit = cutAt >= 0 && static_cast<size_t>(cutAt) < total ? static_cast<size_t>(cutAt) : total / 2;
        int pieceDelay = mode == "slow" ? delay : 0;
        res.set_content_provider(total, type,
                                 [data, limit, pieceDelay](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= limit)
                                         return false; // breaks the transfer off before its announced end
                                     sleepMs(pieceDelay);
                                     // Each piece is capped by the length httplib asks for, by the
                                     // bytes left before limit, and by 4096. A 10000-byte "slow"
                                     // download goes out as 4096, 4096 and 1808 bytes, with three
                                     // delays.
                                     size_t n = std::min({length, limit - offset, static_cast<size_t>(4096)});
                                     sink.write(data->constData() + offset, n);
                                     return true;
                                 });
    };
    server.Get(R"(/download/([^/]+))", download);
    // The same handler serves these two fixed names at the root; the capture group gives the file
    // name directly.
    server.Get(R"(/(update\.ini|Brindleway_Setup\.exe))", download);
}

} // namespace backend
