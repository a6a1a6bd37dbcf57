#include "support/virtual_time.h"

VirtualTime::VirtualTime(QDateTime start) : now_(std::move(start)) {}

Timers::Id VirtualTime::singleShot(std::chrono::milliseconds delay,
                                   std::function<void()> callback) {
    const Id id = nextId_++;
    timers_[id] = Entry{elapsedMs_ + std::max<qint64>(0, delay.count()), 0, std::move(callback)};
    return id;
}

Timers::Id VirtualTime::periodic(std::chrono::milliseconds interval,
                                 std::function<void()> callback) {
    const Id id = nextId_++;
    const qint64 step = std::max<qint64>(1, interval.count());
    timers_[id] = Entry{elapsedMs_ + step, step, std::move(callback)};
    return id;
}

void VirtualTime::cancel(Id id) {
    timers_.erase(id);
}

std::chrono::milliseconds VirtualTime::nextDue() const {
    qint64 best = -1;
    for (const auto& [id, entry] : timers_)
        if (best < 0 || entry.dueMs < best)
            best = entry.dueMs;
    return std::chrono::milliseconds(best < 0 ? -1 : best - elapsedMs_);
}

int VirtualTime::advance(std::chrono::milliseconds by) {
    const qint64 target = elapsedMs_ + by.count();
    int fired = 0;
    for (;;) {
        // Earliest due timer, ties broken by creation order (the map is ordered by id).
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.dueMs <= target &&
                (next == timers_.end() || it->second.dueMs < next->second.dueMs))
                next = it;
        if (next == timers_.end())
            break;
        now_ = now_.addMSecs(next->second.dueMs - elapsedMs_);
        elapsedMs_ = next->second.dueMs;
        std::function<void()> callback;
        if (next->second.intervalMs > 0) {
            next->second.dueMs += next->second.intervalMs;
            callback = next->second.callback;
        } else {
            callback = std::move(next->second.callback);
            timers_.erase(next);
        }
        ++fired;
        callback();
    }
    now_ = now_.addMSecs(target - elapsedMs_);
    elapsedMs_ = target;
    return fired;
}

int VirtualTime::periodicCount(std::chrono::milliseconds interval) const {
    int count = 0;
    for (const auto& [id, entry] : timers_)
        count += entry.intervalMs == interval.count() ? 1 : 0;
    return count;
}

int VirtualTime::singleShotCount() const {
    return periodicCount(std::chrono::milliseconds(0));
}
