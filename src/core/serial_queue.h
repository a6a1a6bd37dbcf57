#pragma once

#include <coroutine>
#include <deque>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

// Runs asynchronous jobs strictly one after another: a job starts when every job queued
// before it has finished, whether that one succeeded or failed. The caller gets the job's own
// result or error.
class SerialQueue {
public:
    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // `job` is a callable returning QCoro::Task<T>; it is called once its turn has come.
    template <typename Job> auto run(Job job) -> decltype(job()) {
        co_await Turn{this};
        const Release release{this};
        co_return co_await job();
    }

    // True while a job runs (or waits to resume after its predecessor).
    bool busy() const { return busy_; }
    int waiting() const { return static_cast<int>(waiters_.size()); }

private:
    struct Turn {
        SerialQueue* queue;
        bool await_ready() {
            if (queue->busy_)
                return false;
            queue->busy_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { queue->waiters_.push_back(waiter); }
        void await_resume() {}
    };
    struct Release {
        SerialQueue* queue;
        ~Release() { queue->handOver(); }
    };

    // Passes the turn to the oldest waiter (resumed from the event loop, so the finished job
    // unwinds first), or marks the queue idle.
    void handOver();

    bool busy_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};
