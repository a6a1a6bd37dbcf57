#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>
#include <tuple>

// co_await SignalWait(sender, limit, &Sender::a, &Sender::b, ...): resumes on the first of the
// given signals, the sender's destruction or the time limit, and yields the index of the
// signal that came, or -1. Whatever fires later finds the wait settled and does nothing.
// (QCoro 0.8's signal wait with a time limit was seen never to resume here.)
template <typename Sender, typename... Signals> class SignalWait {
public:
    SignalWait(Sender* sender, std::chrono::milliseconds limit, Signals... watched)
        : sender_(sender), limit_(limit), signals_(watched...) {}

    bool await_ready() const noexcept { return sender_ == nullptr; }

    void await_suspend(std::coroutine_handle<> waiter) {
        auto state = std::make_shared<State>();
        state->guard = new QObject;
        state->waiter = waiter;
        state->result = &result_;
        int index = 0;
        std::apply(
            [&](auto... signal) {
                (QObject::connect(sender_, signal, state->guard,
                                  [state, i = index++] { settle(state, i); }),
                 ...);
            },
            signals_);
        QObject::connect(sender_, &QObject::destroyed, state->guard,
                         [state] { settle(state, -1); });
        QTimer::singleShot(limit_, state->guard, [state] { settle(state, -1); });
    }

    int await_resume() const noexcept { return result_; }

private:
    struct State {
        QObject* guard = nullptr;
        std::coroutine_handle<> waiter;
        int* result = nullptr;
        bool settled = false;
    };

    static void settle(const std::shared_ptr<State>& state, int index) {
        if (state->settled)
            return;
        state->settled = true;
        *state->result = index;
        state->guard->deleteLater(); // drops the other connections and the timer
        // Resumed from the event loop, never inside the sender's own emission: the waiter
        // may delete the sender.
        const std::coroutine_handle<> waiter = state->waiter;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    Sender* sender_;
    std::chrono::milliseconds limit_;
    std::tuple<Signals...> signals_;
    int result_ = -1;
};
