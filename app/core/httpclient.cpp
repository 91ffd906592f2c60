#include "app/core/httpclient.h"

#include "app/core/curl_handle.h"
#include "platform/environment.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

// A reply that has come to its end: what the transfer got, read as the toolkit's replies are read.
class FinishedReply : public QNetworkReply {
public:
    FinishedReply(const QUrl& url, QObject* parent) : QNetworkReply(parent) {
        setUrl(url);
        setOperation(QNetworkAccessManager::PostOperation);
        open(QIODevice::ReadOnly);
    }
    void finish(int status, QByteArray body, NetworkError error, const QString& text) {
        if (status > 0)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        body_ = std::move(body);
        if (error != NoError)
            setError(error, text);
        setFinished(true);
        emit finished();
    }
    // The transfer has ended before anybody holds the reply; there is nothing left to abort.
    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return QNetworkReply::bytesAvailable() + body_.size() - read_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, body_.size() - read_);
        if (n <= 0)
            return isFinished() ? -1 : 0;
        std::memcpy(data, body_.constData() + read_, static_cast<size_t>(n));
        read_ += n;
        return n;
    }

private:
    QByteArray body_;
    qint64 read_ = 0;
};

struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One POST on libcurl's multi interface, driven by the calling thread's event loop: a socket
// notifier for each socket libcurl watches and a timer for the time it asks for. Its end closes
// every connection it made.
class Transfer {
public:
    Transfer(const QByteArray& url, const QByteArray& body, qint64 limit) : url_(url), body_(body), limit_(limit) {}
    ~Transfer() {
        if (added_)
            curl_multi_remove_handle(multi_.get(), easy_.get());
        // The easy handle goes before the multi handle that still knows it.
        easy_.reset();
        multi_.reset();
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets the transfer going; `done` runs once it has ended. False when libcurl gave no handle.
    bool start(std::function<void()> done) {
        done_ = std::move(done);
        // The easy handle first: it sets libcurl up for the process.
        easy_ = Utils::newCurlHandle();
        multi_.reset(curl_multi_init());
        if (!multi_ || !easy_)
            return false;
        CURL* c = easy_.get();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // A larger body would otherwise wait for a "100 Continue" that many servers never send.
        curl_slist* more = headers ? curl_slist_append(headers, "Expect:") : nullptr;
        if (!more) {
            curl_slist_free_all(headers);
            return false;
        }
        headers_.reset(more);
        curl_easy_setopt(c, CURLOPT_URL, url_.constData());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A name lookup still running when the wait ends is left to finish on its own thread
        // instead of being waited for on this one.
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHead);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        // An announced length above the limit ends the transfer before any of the body comes.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit_));
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText_);
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Transfer::onSocket);
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Transfer::onTimer);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
        if (curl_multi_add_handle(multi_.get(), c) != CURLM_OK)
            return false;
        added_ = true;
        return true;
    }

    bool ended() const { return ended_; }
    CURLcode result() const { return result_; }
    // Past a limit of ours, or past what libcurl holds of one head line (it then runs out of room).
    bool tooLarge() const {
        return tooLarge_ || result_ == CURLE_FILESIZE_EXCEEDED || (result_ == CURLE_OUT_OF_MEMORY && !headComplete_);
    }
    long status() const {
        long s = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &s);
        return s;
    }
    int osErrno() const {
        long e = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &e);
        return static_cast<int>(e);
    }
    QString errorText() const { return QString::fromUtf8(errorText_[0] ? errorText_ : curl_easy_strerror(result_)); }
    QByteArray takeBody() { return std::move(received_); }

private:
    struct Watch {
        std::unique_ptr<QSocketNotifier> read;
        std::unique_ptr<QSocketNotifier> write;
    };

    // Head and body count together against the limit, and the head alone against the head's;
    // past either the callback refuses the bytes, which ends the transfer.
    bool take(size_t n, bool head) {
        const qint64 headAfter = headCounted_ + (head ? static_cast<qint64>(n) : 0);
        if (counted_ + static_cast<qint64>(n) > limit_ || headAfter > HttpClient::kMaxHeadBytes) {
            tooLarge_ = true;
            return false;
        }
        counted_ += static_cast<qint64>(n);
        headCounted_ = headAfter;
        return true;
    }
    static size_t onHead(char* line, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (!t->take(n, true))
            return 0;
        // libcurl hands the head a line at a time; an empty line ends it.
        t->headComplete_ = (n == 2 && line[0] == '\r') || (n == 1 && line[0] == '\n');
        return n;
    }
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (!t->take(n, false))
            return 0;
        t->received_.append(data, static_cast<int>(n));
        return n;
    }

    static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
        static_cast<Transfer*>(self)->watch(s, what);
        return 0;
    }
    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto* t = static_cast<Transfer*>(self);
        if (timeoutMs < 0)
            t->timer_.stop();
        else
            t->timer_.start(static_cast<int>(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
        return 0;
    }

    // A notifier that is no longer wanted is switched off at once and freed with the transfer: it
    // may be the one whose signal is being handled, and its descriptor may already be another's.
    void retire(std::unique_ptr<QSocketNotifier>& n) {
        if (!n)
            return;
        n->setEnabled(false);
        retired_.push_back(std::move(n));
    }
    void want(std::unique_ptr<QSocketNotifier>& n, curl_socket_t s, QSocketNotifier::Type type, int event) {
        if (n)
            return;
        n = std::make_unique<QSocketNotifier>(s, type);
        QObject::connect(n.get(), &QSocketNotifier::activated, [this, s, event] { act(s, event); });
    }
    void watch(curl_socket_t s, int what) {
        Watch& w = watches_[s];
        if (what == CURL_POLL_REMOVE) {
            retire(w.read);
            retire(w.write);
            watches_.erase(s);
            return;
        }
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
            want(w.read, s, QSocketNotifier::Read, CURL_CSELECT_IN);
        else
            retire(w.read);
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
            want(w.write, s, QSocketNotifier::Write, CURL_CSELECT_OUT);
        else
            retire(w.write);
    }

    void act(curl_socket_t s, int events) {
        if (ended_)
            return;
        int running = 0;
        curl_multi_socket_action(multi_.get(), s, events, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy_.get()) {
                ended_ = true;
                result_ = m->data.result;
            }
        }
        if (ended_) {
            timer_.stop();
            for (auto& [socket, w] : watches_) {
                retire(w.read);
                retire(w.write);
            }
            if (done_)
                done_();
        }
    }

    const QByteArray url_;
    const QByteArray body_;
    const qint64 limit_;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
    Utils::CurlHandle easy_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    bool added_ = false;
    std::function<void()> done_;
    QTimer timer_;
    std::map<curl_socket_t, Watch> watches_;
    std::vector<std::unique_ptr<QSocketNotifier>> retired_;
    qint64 counted_ = 0;
    qint64 headCounted_ = 0;
    bool headComplete_ = false;
    bool tooLarge_ = false;
    QByteArray received_;
    bool ended_ = false;
    CURLcode result_ = CURLE_OK;
    char errorText_[CURL_ERROR_SIZE] = {};
};

// The reply's error for a transfer that did not come to a whole answer.
QNetworkReply::NetworkError errorOf(const Transfer& t) {
    if (t.tooLarge())
        return QNetworkReply::OperationCanceledError;
    switch (t.result()) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return t.osErrno() == ECONNREFUSED ? QNetworkReply::ConnectionRefusedError : QNetworkReply::UnknownNetworkError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return QNetworkReply::RemoteHostClosedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

HttpClient* HttpClient::create(QObject* parent) {
    return new HttpClient(parent);
}

HttpClient::HttpClient(QObject* parent) : QObject(parent) {}

HttpClient::~HttpClient() = default;

QNetworkReply* HttpClient::syncPost(const QString& url, const QString& body, bool& timedOut, int timeoutMs) {
    const QByteArray data = QTextCodec::codecForName("UTF-8")->fromUnicode(body);
    const QUrl target(url, QUrl::TolerantMode);
    auto* reply = new FinishedReply(target, this);
    timedOut = false;

    QEventLoop loop;
    Transfer transfer(target.toEncoded(), data, kMaxReplyBytes);
    if (!transfer.start([&loop] { loop.quit(); })) {
        reply->finish(0, QByteArray(), QNetworkReply::UnknownNetworkError,
                      QStringLiteral("the request could not be set up"));
        return reply;
    }

    // The whole wait is the caller's time, to the millisecond: a timer may not end it early.
    const qint64 wait = platform::scaledTimeoutMs(timeoutMs);
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        const qint64 left = wait - elapsed.elapsed();
        if (left > 0)
            timer.start(static_cast<int>(left));
        else
            loop.quit();
    });
    timer.start(static_cast<int>(wait));
    if (!transfer.ended())
        loop.exec();
    timer.stop();

    if (!transfer.ended()) {
        // Nobody reads a timed-out reply: the transfer ends here, its connection with it.
        timedOut = true;
        reply->finish(0, QByteArray(), QNetworkReply::OperationCanceledError, QStringLiteral("timed out"));
        deleteLater();
    } else if (transfer.result() == CURLE_OK) {
        reply->finish(static_cast<int>(transfer.status()), transfer.takeBody(), QNetworkReply::NoError, QString());
    } else {
        // Only a whole answer has a status: one cut off or broken off is a failed request.
        reply->finish(0, QByteArray(), errorOf(transfer), transfer.errorText());
    }
    return reply;
}
