#pragma once

#include "core/app_log.h"

#include <QString>
#include <exception>
#include <qcoro/qcorotask.h>

// Starts a controller operation from a click without waiting for it. The operation runs on
// the event loop by itself; an unexpected failure is logged instead of lost.
namespace uitasks {

inline QCoro::Task<> logFailure(QCoro::Task<> task, AppLog* log, QString what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        if (log)
            log->error(what + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

inline void launch(QCoro::Task<> task, AppLog* log, QString what) {
    auto running = logFailure(std::move(task), log, std::move(what));
    Q_UNUSED(running);
}

} // namespace uitasks
