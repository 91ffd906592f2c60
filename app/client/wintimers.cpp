/*
 * Keeps one QTimer per id, made on the first setTimer and kept afterwards: killTimer only stops
 * it, and a later setTimer restarts the same timer.
 */
#include "app/client/wintimers.h"

#include "platform/environment.h"

#include <QTimer>

WinTimers::WinTimers(std::function<void(int)> onTick) : onTick_(std::move(onTick)) {}

WinTimers::~WinTimers() = default;

void WinTimers::setTimer(int id, int periodMs) {
    auto& t = timers_[id];
    // The handler is connected only when the timer is made, so a restart adds no second handler
    // and each tick reaches onTick_ once.
    if (!t) {
        t = std::make_unique<QTimer>();
        t->setTimerType(Qt::PreciseTimer);
        QObject::connect(t.get(), &QTimer::timeout, [this, id] { onTick_(id); });
    }
    t->start(platform::scaledMs(periodMs));
}

void WinTimers::killTimer(int id) {
    auto it = timers_.find(id);
    if (it != timers_.end())
        it->second->stop();
}

bool WinTimers::isActive(int id) const {
    auto it = timers_.find(id);
    return it != timers_.end() && it->second->isActive();
}

int WinTimers::interval(int id) const {
    return isActive(id) ? timers_.at(id)->interval() : 0;
}
