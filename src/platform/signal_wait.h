#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>

// co_await SignalWait(sender, &Sender::signal, limit): resumes on the first of the signal, the
// sender's destruction or the time limit, and yields true when the signal came. (QCoro 0.8's
// signal wait with a time limit was seen never to resume here.) Whatever
// fires later finds the wait already settled and does nothing.
template <typename Sender, typename Signal> class SignalWait {
public:
    SignalWait(Sender* sender, Signal signal, std::chrono::milliseconds limit)
        : sender_(sender), signal_(signal), limit_(limit) {}

    bool await_ready() const noexcept { return sender_ == nullptr; }

    void await_suspend(std::coroutine_handle<> waiter) {
        auto state = std::make_shared<State>();
        state->guard = new QObject;
        state->waiter = waiter;
        state->fired = &fired_;
        QObject::connect(sender_, signal_, state->guard, [state] { settle(state, true); });
        QObject::connect(sender_, &QObject::destroyed, state->guard,
                         [state] { settle(state, false); });
        QTimer::singleShot(limit_, state->guard, [state] { settle(state, false); });
    }

    bool await_resume() const noexcept { return fired_; }

private:
    struct State {
        QObject* guard = nullptr;
        std::coroutine_handle<> waiter;
        bool* fired = nullptr;
        bool settled = false;
    };

    static void settle(const std::shared_ptr<State>& state, bool fired) {
        if (state->settled)
            return;
        state->settled = true;
        *state->fired = fired;
        state->guard->deleteLater(); // drops the other connections and the timer
        // Resumed from the event loop, never inside the sender's own emission: the waiter
        // may delete the sender.
        const std::coroutine_handle<> waiter = state->waiter;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    Sender* sender_;
    Signal signal_;
    std::chrono::milliseconds limit_;
    bool fired_ = false;
};
