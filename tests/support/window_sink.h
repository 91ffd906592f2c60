// A window of the test's own in the desktop layer that records every message posted to it, and a
// wait that keeps the Qt event loop turning so those messages arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace testsupport {

// Makes a QCoreApplication when the process has no application object yet.
void ensureCoreApplication();

// Processes Qt events until `cond` holds or `timeout` passes; true when it held.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// Processes Qt events for `period` (to see that something does not happen).
void pumpFor(std::chrono::milliseconds period);

struct PostedMessage {
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
};

class WindowSink {
public:
    // `onMessage`, when given, also sees each message as it arrives (a stand-in's own handling).
    using Handler = std::function<void(const PostedMessage&)>;
    explicit WindowSink(const std::string& className = "BrindlewayTestSink", const std::string& title = "sink",
                        Handler onMessage = nullptr);
    platform::desktop::WindowHandle handle() const { return window_ ? window_->handle() : 0; }
    std::vector<PostedMessage> messages() const;
    std::vector<PostedMessage> messages(uint32_t msg) const;
    size_t count(uint32_t msg) const { return messages(msg).size(); }

private:
    Handler onMessage_;
    mutable std::mutex mutex_;
    std::vector<PostedMessage> received_;
    std::unique_ptr<platform::desktop::Window> window_;
};

} // namespace testsupport
