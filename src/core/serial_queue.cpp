#include "core/serial_queue.h"

#include <QTimer>

void SerialQueue::handOver() {
    if (waiters_.empty()) {
        busy_ = false;
        return;
    }
    const std::coroutine_handle<> next = waiters_.front();
    waiters_.pop_front();
    // busy_ stays set: the turn belongs to `next` from now on.
    QTimer::singleShot(0, [next] { next.resume(); });
}
