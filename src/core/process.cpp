#include "core/process.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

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
    // QCoro's start() and waitForStarted() never resume when the program cannot be started,
    // so await the state change instead.
    process.start();
    if (process.state() == QProcess::Starting)
        co_await qCoro(&process, &QProcess::stateChanged, request.timeout);
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart)
        co_return result;
    result.started = true;
    if (!request.standardInput.isEmpty())
        process.write(request.standardInput);
    process.closeWriteChannel();
    const bool finished = co_await qCoro(process).waitForFinished(request.timeout);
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
