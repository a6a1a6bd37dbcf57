#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>

// One run of a command-line tool, awaited without blocking the event loop.
struct ProcessRequest {
    QString program;
    QStringList arguments;
    QByteArray standardInput;           // written, then the input is closed
    QMap<QString, QString> environment; // added to (and overriding) this process's environment
    std::chrono::milliseconds timeout{30000};
};

struct ProcessResult {
    bool started = false;  // false: the program could not be started
    bool timedOut = false; // killed after the time limit
    bool crashed = false;  // ended by a signal
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

QCoro::Task<ProcessResult> runProcess(ProcessRequest request);
