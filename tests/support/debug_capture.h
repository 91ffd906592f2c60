// Collects what the code under test writes to the debugger output (the GUI toolkit's debug
// stream) while the capture lives, so tests can read those lines exactly.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class DebugCapture {
public:
    DebugCapture() {
        current() = this;
        previous_ = qInstallMessageHandler(&DebugCapture::handle);
    }
    ~DebugCapture() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The first line that starts with `prefix`, or an empty text.
    std::string lineStartingWith(const std::string& prefix) const {
        for (const std::string& l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l;
        return std::string();
    }

private:
    static DebugCapture*& current() {
        static DebugCapture* c = nullptr;
        return c;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
        if (DebugCapture* c = current()) {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->lines_.push_back(text.toStdString());
        }
    }

    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace testsupport
