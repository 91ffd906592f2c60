// One file download on a thread of its own. Its address, target file, progress window and
// message and its limits belong to it alone, so two downloads never mix their reports; the
// result reaches the owner as a queued call on the owner's thread.
#pragma once

#include "app/core/interruptible_thread.h"
#include "app/core/network.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace Utils {

struct DownloadRequest {
    QString url;
    QString targetPath;
    // Where the progress reports go (window 0: the process-wide progress window).
    ProgressTarget progress;
    // Time and size limits of the transfer; its cancel flag is the download's own.
    std::chrono::milliseconds stallTimeout{0};
    std::chrono::milliseconds totalTimeout{0};
    int64_t maxSize = 0;
};

class Download {
public:
    // `finished` is called on the creating thread with Network::downloadFile's result, once per
    // download that ran to its end; a download that is stopped, or whose owner has gone, reports nothing.
    explicit Download(std::function<void(int result)> finished);
    // Stops a download that still runs.
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // Starts `request` on the download's thread; false while an earlier one has not been stopped.
    bool start(DownloadRequest request);
    // Ends a transfer that still runs (its partial file is removed) and joins the thread.
    void stop();
    // True from start() until stop(), also once the transfer has ended.
    bool running() const { return thread_.running(); }
    // The target of the latest start().
    const QString& targetPath() const { return targetPath_; }

private:
    std::function<void(int)> finished_;
    // Lives on the owner's thread; queued results are delivered through it and dropped with it.
    std::unique_ptr<QObject> context_;
    QString targetPath_;
    // Counts the starts, so that a result queued before a stop is not taken for a later one's.
    unsigned generation_ = 0;
    InterruptibleThread thread_;
};

} // namespace Utils
