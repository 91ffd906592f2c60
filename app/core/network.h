// Downloads over HTTP(S) with libcurl: the small manifest file and the setup program, the latter
// with progress reports posted to the progress window.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Utils {

// Where one download's progress reports go.
struct ProgressTarget {
    // 0: the process-wide progress window (Network::setProgressWindow), read at each report.
    uint32_t window = 0;
    // 0: WM_DOWNLOAD_PROGRESS.
    uint32_t message = 0;
};

// How a caller may end a transfer early. A transfer that receives nothing for `stallTimeout`
// (0: the download's default) or is not complete after `totalTimeout` (0: the default) is given up;
// setting `*cancel` ends it within about a second. A setup program larger than `maxSize` bytes
// (0: the setting MAX_SETUP_DOWNLOAD_SIZE) is refused, by its announced length and by the bytes
// that arrive.
struct TransferControl {
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::milliseconds stallTimeout{0};
    std::chrono::milliseconds totalTimeout{0};
    int64_t maxSize = 0;
    // Set by downloadFile once a progress report carrying the whole announced length went to the
    // progress window, the report that completes the download there.
    std::atomic<bool>* completionReported = nullptr;
    // The setup program's progress reports.
    ProgressTarget progress;
};

class Network {
public:
    // Result codes of the downloads.
    static constexpr int OK = 0;
    static constexpr int HTTP_FAILED = 22;    // not answered 200 (or the tiny transfer failed)
    static constexpr int RECEIVE_FAILED = 56; // the transfer broke off after a 200 answer
    static constexpr int NO_TINY_HANDLE = 2;  // no transfer handle (downloadTinyFile)
    static constexpr int NO_HANDLE = 98;      // no transfer handle (downloadFile)
    static constexpr int FILE_FAILED = -1;    // the target file could not be created

    // Fetches `url` plus "?sid=<local time>" into "<application folder>/update.ini": a complete
    // answer, also an error page, replaces the file whole; a transfer that breaks off, a kill or a
    // full disk leaves the last one as it was. 60 s limit in all. An answer above the manifest's
    // size limit ends with HTTP_FAILED and leaves no file.
    static int downloadTinyFile(const QString& url, const QString& proxy, const TransferControl& control = {});
    // Fetches `url` into `filePath`. The body is written to a temporary file beside the target and
    // moved over it only when complete with answer 200, so a failed or refused download leaves no
    // partial file and two downloads never write the same file. The file is readable by its owner only.
    static int downloadFile(const QString& url, const QString& filePath, const TransferControl& control = {});

    // The progress function of downloadFile: prints a line and posts the progress message
    // (received, total) to the progress window of `clientp`, a ProgressTarget (null: the defaults).
    // Always 0 (continue).
    static int onDownloadProgress(void* clientp, double total, double received, double ultotal, double ulnow);

    // The window that receives the progress reports of downloads that name none (0: none); the
    // last caller wins.
    static void setProgressWindow(uint32_t window);
    // The window the reports of `target` go to now (0: none).
    static uint32_t progressWindowOf(const ProgressTarget& target);

    // Local time as 17 digits: yyyyMMddhhmmsszzz.
    static QString localTimeDigits();
};

} // namespace Utils
