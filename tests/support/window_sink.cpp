/*
 * Gives tests a Qt application object and a hand-turned event loop, plus WindowSink, a
 * desktop-layer window whose callback records every message posted to it. Those messages are only
 * delivered while events are being processed, so tests wait for them with pumpUntil or pumpFor.
 */
#include "tests/support/window_sink.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <thread>

namespace testsupport {

void ensureCoreApplication() {
    if (QCoreApplication::instance())
        return;
    // static, because QCoreApplication keeps using argc and argv for its whole lifetime.
    static int argc = 1;
    static char name[] = "brindleway-test";
    static char* argv[] = {name, nullptr};
    // Lives for the process, as an application object does.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // `cond` is checked after at least one pass of event processing, even when the timeout is
        // zero.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Outside a running event loop, deleteLater() waits for an explicit turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void pumpFor(std::chrono::milliseconds period) {
    // The condition never holds, so this always runs for the full period.
    pumpUntil([] { return false; }, period);
}

WindowSink::WindowSink(const std::string& className, const std::string& title, Handler onMessage)
    : onMessage_(std::move(onMessage)) {
    // The window is created only after an application object exists.
    ensureCoreApplication();
    window_ = platform::desktop::Window::create(className, title, [this](uint32_t msg, uintptr_t w, intptr_t l) {
        const PostedMessage m{msg, w, l};
        // The handler runs before the lock is taken, so it can call messages() without
        // deadlocking.
        if (onMessage_)
            onMessage_(m);
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(m);
    });
}

std::vector<PostedMessage> WindowSink::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<PostedMessage> WindowSink::messages(uint32_t msg) const {
    std::vector<PostedMessage> out;
    for (const PostedMessage& m : messages()) {
        if (m.msg == msg)
            out.push_back(m);
    }
    return out;
}

} // namespace testsupport
