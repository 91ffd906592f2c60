/*
 * Runs each download on the thread_ worker and sends Network::downloadFile's result back through a
 * queued call on context_, which belongs to the owner's thread. Each start() increments
 * generation_ and the worker captures that value. The queued lambda reports only if its generation
 * is still the latest and no stop was requested. A result from a stopped or superseded transfer is
 * therefore dropped.
 */
#include "app/core/download.h"

#include <QMetaObject>

namespace Utils {

Download::Download(std::function<void(int result)> finished)
    : finished_(std::move(finished)), context_(std::make_unique<QObject>()) {}

Download::~Download() {
    stop();
}

bool Download::start(DownloadRequest request) {
    if (thread_.running())
        return false;
    targetPath_ = request.targetPath;
    const unsigned generation = ++generation_;
    return thread_.start([this, request = std::move(request), generation] {
        TransferControl control;
        control.cancel = &thread_.stopFlag();
        control.stallTimeout = request.stallTimeout;
        control.totalTimeout = request.totalTimeout;
        control.maxSize = request.maxSize;
        control.progress = request.progress;
        const int result = Network::downloadFile(request.url, request.targetPath, control);
        if (thread_.stopFlag().load())
            return;
        QMetaObject::invokeMethod(
            context_.get(),
            [this, result, generation] {
                if (generation == generation_ && !thread_.stopFlag().load())
                    finished_(result);
            },
            Qt::QueuedConnection);
    });
}

void Download::stop() {
    thread_.stop();
}

} // namespace Utils
