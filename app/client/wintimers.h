// Windows-style timers of one window: each has the id the program gives it and a period, and
// every tick reaches one handler with that id (as WM_TIMER does). Main thread only.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>

class QTimer;

class WinTimers {
public:
    explicit WinTimers(std::function<void(int id)> onTick);
    ~WinTimers();
    WinTimers(const WinTimers&) = delete;
    WinTimers& operator=(const WinTimers&) = delete;

    // Starts or restarts the timer `id`; the period is scaled for tests (platform::scaledMs).
    void setTimer(int id, int periodMs);
    void killTimer(int id);
    bool isActive(int id) const;
    int interval(int id) const; // scaled, 0 when not running

private:
    std::function<void(int)> onTick_;
    std::map<int, std::unique_ptr<QTimer>> timers_;
};
