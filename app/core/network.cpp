#include "app/core/network.h"

#include <QDateTime>
#include <QDebug>
#include <cerrno>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/curl_handle.h"
#include "app/core/logger.h"
#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/private_profile.h"

namespace Utils {

namespace {

std::atomic<uint32_t> g_progressWindow{0};

// Only the web's own schemes, also after a redirection (a manifest could name file:// or smb://).
constexpr const char* kAllowedProtocols = "http,https";

constexpr std::chrono::seconds kTinyFileLimit{60};
constexpr std::chrono::seconds kProbeLimit{60};
constexpr std::chrono::seconds kStallLimit{60};
// A server that trickles bytes without ever finishing is given up on after this, in all.
constexpr std::chrono::minutes kSetupTotalLimit{30};

void restrictProtocols(CURL* c) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
}

// Follows a transfer for the caller's cancel flag and for stalls; forwards the counts when asked.
struct Watch {
    TransferControl control;
    std::chrono::milliseconds stallLimit{0};
    bool reportProgress = false;
    curl_off_t lastReceived = -1;
    std::chrono::steady_clock::time_point lastChange = std::chrono::steady_clock::now();
};

int watchTransfer(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    Watch* w = static_cast<Watch*>(clientp);
    if (w->control.cancel && w->control.cancel->load())
        return 1;
    auto now = std::chrono::steady_clock::now();
    if (dlnow != w->lastReceived) {
        w->lastReceived = dlnow;
        w->lastChange = now;
    } else if (w->stallLimit.count() > 0 && now - w->lastChange > w->stallLimit) {
        return 1;
    }
    if (!w->reportProgress)
        return 0;
    if (w->control.completionReported && dltotal > 0 && dlnow == dltotal &&
        Network::progressWindowOf(w->control.progress) != 0)
        w->control.completionReported->store(true);
    return Network::onDownloadProgress(&w->control.progress, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                       static_cast<double>(ultotal), static_cast<double>(ulnow));
}

void watchWith(CURL* c, Watch& w) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watchTransfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &w);
}

std::string localTimeText() {
    QDateTime t = QDateTime::currentDateTime();
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d/%d/%d %d:%.2d:%.2d:%d", t.date().year(), t.date().month(), t.date().day(),
                  t.time().hour(), t.time().minute(), t.time().second(), t.time().msec());
    return buf;
}

std::chrono::milliseconds stallLimitOf(const TransferControl& control) {
    return control.stallTimeout.count() > 0 ? control.stallTimeout : platform::scaledTimeout(kStallLimit);
}

std::chrono::milliseconds totalLimitOf(const TransferControl& control) {
    return control.totalTimeout.count() > 0 ? control.totalTimeout : platform::scaledTimeout(kSetupTotalLimit);
}

int64_t sizeLimitOf(const TransferControl& control) {
    return control.maxSize > 0 ? control.maxSize : settings().MAX_SETUP_DOWNLOAD_SIZE;
}

// The body goes to the file (the setup program) or into memory (the manifest) until it would pass
// its size limit; then the transfer fails.
struct BoundedFile {
    FILE* file = nullptr;
    int64_t limit = 0;
    int64_t written = 0;
    bool tooLarge = false;
    std::string* text = nullptr; // instead of the file
};

size_t writeBounded(char* data, size_t size, size_t count, void* userdata) {
    auto* out = static_cast<BoundedFile*>(userdata);
    const size_t n = size * count;
    if (out->written + static_cast<int64_t>(n) > out->limit) {
        out->tooLarge = true;
        return 0; // anything but n ends the transfer
    }
    out->written += static_cast<int64_t>(n);
    if (out->text) {
        out->text->append(data, n);
        return n;
    }
    return std::fwrite(data, 1, n, out->file);
}

} // namespace

void Network::setProgressWindow(uint32_t window) {
    g_progressWindow.store(window);
}
uint32_t Network::progressWindowOf(const ProgressTarget& target) {
    return target.window != 0 ? target.window : g_progressWindow.load();
}

QString Network::localTimeDigits() {
    return UpdateManifest::timeDigits(QDateTime::currentDateTime());
}

int Network::downloadTinyFile(const QString& url, const QString& proxy, const TransferControl& control) {
    CurlHandle c = newCurlHandle();
    if (!c)
        return NO_TINY_HANDLE;
    const QByteArray address = (url + QStringLiteral("?sid=") + localTimeDigits()).toUtf8();
    const QByteArray proxyText = proxy.toUtf8();
    curl_easy_setopt(c.get(), CURLOPT_URL, address.constData());
    if (!proxy.isEmpty())
        curl_easy_setopt(c.get(), CURLOPT_PROXY, proxyText.constData());

    const std::string target = UpdateManifest::manifestPath().toLocal8Bit().toStdString();
    // The manifest is small: it is taken whole and only then replaces the last one, as the settings
    // are written, so a kill or a full disk on the way leaves the last one whole.
    std::string body;
    BoundedFile out;
    out.limit = UpdateManifest::kMaxManifestBytes;
    out.text = &body;
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, writeBounded);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out);
    // An announced length above the limit is refused before any byte is written.
    curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(UpdateManifest::kMaxManifestBytes));
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(platform::scaledTimeout(kTinyFileLimit).count()));
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Credentials in the address stay with the host they were given for.
    curl_easy_setopt(c.get(), CURLOPT_UNRESTRICTED_AUTH, 0L);
    restrictProtocols(c.get());
    Watch watch;
    watch.control = control;
    watchWith(c.get(), watch);

    CURLcode rc = curl_easy_perform(c.get());
    long status = 0;
    if (rc == CURLE_OK)
        curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (out.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        // An oversized manifest is not kept, so nothing reads it later.
        ::unlink(target.c_str());
        return HTTP_FAILED;
    }
    // A transfer that broke off is no answer: the last manifest stays.
    if (rc != CURLE_OK)
        return HTTP_FAILED;
    // Owner-only like every other file the update writes; an error page is kept too.
    if (unsigned long err = platform::profile::writeFile(target, body)) {
        qDebug().noquote().nospace() << "fopen error! errorcode : " << err;
        return FILE_FAILED;
    }
    return status == 200 ? OK : HTTP_FAILED;
}

int Network::downloadFile(const QString& url, const QString& filePath, const TransferControl& control) {
    const QByteArray address = url.toUtf8();
    const auto stallLimit = stallLimitOf(control);

    // Size probe: headers only. The length is only reported.
    curl_off_t length = -1;
    if (CurlHandle probe = newCurlHandle()) {
        curl_easy_setopt(probe.get(), CURLOPT_URL, address.constData());
        curl_easy_setopt(probe.get(), CURLOPT_CUSTOMREQUEST, "GET");
        curl_easy_setopt(probe.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(probe.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(probe.get(), CURLOPT_TIMEOUT_MS,
                         static_cast<long>(platform::scaledTimeout(kProbeLimit).count()));
        restrictProtocols(probe.get());
        Watch probeWatch;
        probeWatch.control = control;
        watchWith(probe.get(), probeWatch);
        if (curl_easy_perform(probe.get()) == CURLE_OK)
            curl_easy_getinfo(probe.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    }
    qDebug().noquote().nospace() << "the File Size : " << static_cast<long long>(length) << " the file url: " << url;

    CurlHandle c = newCurlHandle();
    if (!c)
        return NO_HANDLE;

    const std::string target = filePath.toLocal8Bit().toStdString();
    std::string partial = target + ".XXXXXX";
    int fd = ::mkostemp(&partial[0], O_CLOEXEC);
    if (fd < 0)
        return FILE_FAILED;
    // What the update downloads is ours to start, not other users' to read or swap.
    ::fchmod(fd, 0600);
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(partial.c_str());
        return FILE_FAILED;
    }

    BoundedFile out;
    out.file = file;
    out.limit = sizeLimitOf(control);
    curl_easy_setopt(c.get(), CURLOPT_URL, address.constData());
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, writeBounded);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out);
    // An announced length above the limit is refused before any of the body is taken.
    curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(out.limit));
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(totalLimitOf(control).count()));
    restrictProtocols(c.get());
    Watch watch;
    watch.control = control;
    watch.stallLimit = stallLimit;
    watch.reportProgress = true;
    watchWith(c.get(), watch);

    LOG_INFO("begin time : ", localTimeText());
    CURLcode rc = curl_easy_perform(c.get());
    int result = OK;
    if (rc != CURLE_OK) {
        if (out.tooLarge)
            rc = CURLE_FILESIZE_EXCEEDED;
        LOG_ERROR("download failed error msg : ", curl_easy_strerror(rc), ",code : ", static_cast<int>(rc));
        std::fclose(file);
        result = RECEIVE_FAILED;
    } else if (std::fclose(file) != 0) {
        LOG_ERROR("download failed error msg : ", "the file could not be written", ",code : ", errno);
        result = RECEIVE_FAILED;
    } else {
        LOG_INFO("begin time : ", localTimeText());
    }

    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        result = HTTP_FAILED;

    // Only a complete body answered with 200 becomes the target; an error page is never kept.
    if (result == OK && ::rename(partial.c_str(), target.c_str()) != 0)
        result = FILE_FAILED;
    if (result != OK)
        ::unlink(partial.c_str());
    return result;
}

int Network::onDownloadProgress(void* clientp, double total, double received, double, double) {
    if (total <= 0)
        return 0;
    std::printf("t = %f,d = %f,%.2f%c\n", total, received, received / total * 100.0, '%');
    std::fflush(stdout);
    const ProgressTarget target = clientp ? *static_cast<const ProgressTarget*>(clientp) : ProgressTarget();
    const uint32_t window = progressWindowOf(target);
    const uint32_t message = target.message != 0 ? target.message : WM_DOWNLOAD_PROGRESS;
    if (window != 0 && received != 0)
        platform::desktop::postMessage(window, message, static_cast<uint32_t>(received), static_cast<int32_t>(total));
    return 0;
}

} // namespace Utils
