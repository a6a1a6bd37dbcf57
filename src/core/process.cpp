#include "core/process.h"

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <coroutine>
#include <functional>
#include <memory>

namespace {

// Suspends the awaiting coroutine until `done()` holds after one of the process's signals, or
// until the time limit passes; `co_await` gives `done()`. QCoro's own process and signal
// awaiters are avoided: start() never resumes when the program cannot be started, and its
// signal awaiter binds a reference to the null private-signal tag of QProcess::started and
// stateChanged (undefined behaviour). The coroutine is resumed from the event loop, never
// inside a QProcess signal, so the caller may destroy the process right after.
class ProcessWait {
public:
    ProcessWait(QProcess& process, std::function<bool()> done, std::chrono::milliseconds limit)
        : state_(std::make_unique<State>(process, std::move(done), limit)) {}

    bool await_ready() const { return state_->done(); }

    void await_suspend(std::coroutine_handle<> handle) {
        State* state = state_.get();
        state->handle = handle;
        const auto check = [state] {
            if (state->done())
                state->finish();
        };
        QObject::connect(&state->process, &QProcess::started, &state->context, check);
        QObject::connect(&state->process, &QProcess::errorOccurred, &state->context, check);
        QObject::connect(&state->process, &QProcess::finished, &state->context, check);
        state->timer.setSingleShot(true);
        QObject::connect(&state->timer, &QTimer::timeout, &state->context,
                         [state] { state->finish(); });
        state->timer.start(state->limit);
    }

    bool await_resume() const { return state_->done(); }

private:
    // Kept on the heap so the awaiter can be moved while its connections stay valid.
    struct State {
        State(QProcess& p, std::function<bool()> d, std::chrono::milliseconds l)
            : process(p), done(std::move(d)), limit(l) {}

        void finish() {
            if (finishing)
                return;
            finishing = true;
            timer.stop();
            QObject::disconnect(&process, nullptr, &context, nullptr);
            QMetaObject::invokeMethod(
                &context, [h = handle] { h.resume(); }, Qt::QueuedConnection);
        }

        QProcess& process;
        std::function<bool()> done;
        std::chrono::milliseconds limit;
        std::coroutine_handle<> handle;
        bool finishing = false;
        QObject context; // receiver of every connection: destroyed with the wait
        QTimer timer;
    };
    std::unique_ptr<State> state_;
};

} // namespace

QCoro::Task<ProcessResult> runProcess(ProcessRequest request) {
    ProcessResult result;
    QProcess process;
    if (!request.environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = request.environment.cbegin(); it != request.environment.cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
    }
    process.setProgram(request.program);
    process.setArguments(request.arguments);
    process.start();
    const bool launched = co_await ProcessWait(
        process, [&process] { return process.state() != QProcess::Starting; }, request.timeout);
    if (!launched) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(2000);
        co_return result;
    }
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart)
        co_return result;
    result.started = true;
    if (!request.standardInput.isEmpty())
        process.write(request.standardInput);
    process.closeWriteChannel();
    const bool finished = co_await ProcessWait(
        process, [&process] { return process.state() == QProcess::NotRunning; }, request.timeout);
    if (!finished) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(2000);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}
