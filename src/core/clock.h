#pragma once

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <functional>

// Injected time. Production uses the system clock and Qt timers; tests use a virtual clock
// that advances instantly (tests/support/virtual_time.h), so schedules measured in minutes
// are exercised in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    // The current instant, in local time (compare in UTC).
    virtual QDateTime now() const = 0;
};

class Timers {
public:
    using Id = std::uint64_t;
    virtual ~Timers() = default;
    // Runs `callback` once after `delay`. Returns an id for cancel().
    virtual Id singleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // Runs `callback` every `interval` until cancelled.
    virtual Id periodic(std::chrono::milliseconds interval, std::function<void()> callback) = 0;
    // Cancels a pending timer; unknown or already fired ids are ignored.
    virtual void cancel(Id id) = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

// Qt timers owned by this object; destroying it cancels every pending timer.
class QtTimers final : public Timers {
public:
    QtTimers();
    ~QtTimers() override;
    Id singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
    Id periodic(std::chrono::milliseconds interval, std::function<void()> callback) override;
    void cancel(Id id) override;

private:
    Id start(std::chrono::milliseconds delay, bool repeat, std::function<void()> callback);
    struct Impl;
    Impl* impl_;
};
