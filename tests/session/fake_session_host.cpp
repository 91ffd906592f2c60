/*
 * Stands in for the session host: it records the packets, timer changes, launches and window calls
 * the session code makes, and answers window, thread, module and service questions from maps and
 * fields the test fills in. Records go into plain public vectors; only control-status notices are
 * guarded, by a mutex and a condition variable, so a test can wait for notices made on other
 * threads. Lookups of an unknown window, thread or process answer false, zero or an empty list.
 */
#include "fake_session_host.h"

#include "app/core/packet.h"

#include <condition_variable>

void FakeSessionHost::SendPacket(CPacket* packet) {
    // The real link sends nothing while it is down.
    if (!packet || !connected)
        return;
    // Copies the body bytes into a QByteArray beside the type, so sentTexts can read the payload
    // after the packet itself is gone.
    sent.push_back({packet->GetType(), QByteArray(packet->GetBody(), packet->GetBodyLength())});
}

void FakeSessionHost::startGameCheckTimer(int periodMs) {
    timerRunning = true;
    timerPeriod = periodMs;
    calls.push_back("startTimer:" + std::to_string(periodMs));
}

void FakeSessionHost::stopGameCheckTimer() {
    timerRunning = false;
    calls.push_back("stopTimer");
}

bool FakeSessionHost::launchLauncher() {
    calls.push_back("launch");
    return true;
}

void FakeSessionHost::notifyControlStatus(uintptr_t status, intptr_t hwnd) {
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        notices_.push_back({status, hwnd, currentThreadTag()});
    }
    // Notified after the lock is released, so a woken waitForNotices can take the mutex at once
    // and count again.
    noticeChanged_.notify_all();
}

int FakeSessionHost::currentThreadTag() {
    // Thread ids are reused once a thread is joined; a per-thread tag is not.
    static std::atomic<int> counter{0};
    // Initialised on each thread's first call only: the first thread to call gets 1, the next one
    // 2, and each keeps its number for later calls.
    thread_local int tag = ++counter;
    return tag;
}

std::vector<FakeSessionHost::Notice> FakeSessionHost::notices() const {
    std::lock_guard<std::mutex> lock(noticeMutex_);
    return notices_;
}

size_t FakeSessionHost::noticeCount(uintptr_t status) const {
    size_t n = 0;
    // Counts over the copy that notices() returns, so the lock is not held while counting.
    for (const Notice& x : notices())
        n += x.status == status ? 1 : 0;
    return n;
}

bool FakeSessionHost::waitForNotices(uintptr_t status, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(noticeMutex_);
    // The predicate is checked at once and after each notify; it walks notices_ directly because
    // calling notices() here would lock the mutex this thread already holds. Returns false only if
    // fewer than n notices match when the timeout runs out.
    return noticeChanged_.wait_for(lock, timeout, [&] {
        size_t c = 0;
        for (const Notice& x : notices_)
            c += x.status == status ? 1 : 0;
        return c >= n;
    });
}

std::vector<std::string> FakeSessionHost::sentTexts(uint32_t type) const {
    std::vector<std::string> out;
    for (const Sent& s : sent) {
        if (s.type == type)
            out.push_back(s.payload.toStdString());
    }
    return out;
}

bool FakeSessionHost::setForegroundWindow(WindowHandle h) {
    calls.push_back("foreground:" + std::to_string(h));
    foreground = h;
    return true;
}

bool FakeSessionHost::isMinimized(WindowHandle h) {
    auto it = windows.find(h);
    return it != windows.end() && it->second.minimized;
}

bool FakeSessionHost::restoreWindow(WindowHandle h) {
    calls.push_back("restore:" + std::to_string(h));
    auto it = windows.find(h);
    // An unknown handle is still recorded and reported as restored.
    if (it != windows.end())
        it->second.minimized = false;
    return true;
}

bool FakeSessionHost::windowClassName(WindowHandle h, std::string& out) {
    auto it = windows.find(h);
    // Fails for a window the test marked unreadable, even though windowTitle still answers for
    // that window.
    if (it == windows.end() || !it->second.classReadable)
        return false;
    out = it->second.className;
    return true;
}

bool FakeSessionHost::windowTitle(WindowHandle h, std::string& out) {
    auto it = windows.find(h);
    if (it == windows.end())
        return false;
    out = it->second.title;
    return true;
}

int FakeSessionHost::windowThreadId(WindowHandle h) {
    auto it = windows.find(h);
    return it == windows.end() ? 0 : it->second.tid;
}

int FakeSessionHost::threadProcessId(int tid) {
    auto it = threadToProcess.find(tid);
    return it == threadToProcess.end() ? 0 : it->second;
}

std::vector<std::string> FakeSessionHost::processModulePaths(int pid) {
    auto it = modules.find(pid);
    return it == modules.end() ? std::vector<std::string>() : it->second;
}

void FakeSessionHost::installService(unsigned long pid) {
    installPids.push_back(pid);
    // The hook runs after the pid is recorded, so it already finds that pid in installPids.
    if (onInstall)
        onInstall();
}

bool FakeSessionHost::startProcess(const std::string& program, const std::string& commandLine) {
    started.emplace_back(program, commandLine);
    return true;
}
