#include "core/clock.h"

#include <QTimer>
#include <map>
#include <memory>

struct QtTimers::Impl {
    Id nextId = 1;
    std::map<Id, std::unique_ptr<QTimer>> timers;
};

QtTimers::QtTimers() : impl_(new Impl) {}

QtTimers::~QtTimers() {
    delete impl_;
}

Timers::Id QtTimers::singleShot(std::chrono::milliseconds delay, std::function<void()> callback) {
    return start(delay, false, std::move(callback));
}

Timers::Id QtTimers::periodic(std::chrono::milliseconds interval, std::function<void()> callback) {
    return start(interval, true, std::move(callback));
}

Timers::Id QtTimers::start(std::chrono::milliseconds delay, bool repeat,
                           std::function<void()> callback) {
    const Id id = impl_->nextId++;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [this, id, repeat, cb = std::move(callback)] {
        if (!repeat) {
            // Keep the callback alive while it runs; the timer object goes after it returns.
            auto node = impl_->timers.extract(id);
            auto fn = cb;
            if (node)
                node.mapped().release()->deleteLater();
            fn();
            return;
        }
        cb();
    });
    timer->start(delay);
    impl_->timers.emplace(id, std::move(timer));
    return id;
}

void QtTimers::cancel(Id id) {
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end())
        return;
    QTimer* timer = it->second.release();
    timer->stop();
    timer->deleteLater();
    impl_->timers.erase(it);
}
