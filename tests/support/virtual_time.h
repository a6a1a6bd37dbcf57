#pragma once

#include "core/clock.h"

#include <QDateTime>
#include <map>
#include <tuple>

// A clock and timers that move only when the test says so. advance() fires every timer that
// falls due in order of due time (then of creation), moving the clock to each due time first,
// so callbacks observe the time at which they were scheduled to run.
class VirtualTime final : public Clock, public Timers {
public:
    explicit VirtualTime(QDateTime start = QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0)));

    QDateTime now() const override { return now_; }
    Id singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
    Id periodic(std::chrono::milliseconds interval, std::function<void()> callback) override;
    void cancel(Id id) override;

    // Moves the clock forward, firing due timers on the way; returns how many fired.
    int advance(std::chrono::milliseconds by);
    // Sets the clock without firing anything (a wall-clock jump).
    void setNow(const QDateTime& now) { now_ = now; }

    int pendingCount() const { return static_cast<int>(timers_.size()); }
    // Delay until the next timer is due, or -1 ms when none is pending.
    std::chrono::milliseconds nextDue() const;
    bool isPending(Id id) const { return timers_.count(id) != 0; }
    // Pending periodic timers with this interval, and pending one-shot timers.
    int periodicCount(std::chrono::milliseconds interval) const;
    int singleShotCount() const;

private:
    struct Entry {
        qint64 dueMs;
        qint64 intervalMs; // 0 for single shot
        std::function<void()> callback;
    };
    QDateTime now_;
    qint64 elapsedMs_ = 0;
    Id nextId_ = 1;
    std::map<Id, Entry> timers_;
};
