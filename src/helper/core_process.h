#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>
#include <sys/types.h>

class QProcess;

// How the core is started: as an unprivileged user, in a session and process group of its
// own, with no supplementary groups, no way to gain privileges at exec, and of all
// capabilities only the two the TUN adapter and its routes need (network administration and
// raw sockets), kept across exec as ambient ones.
struct CoreLaunch {
    QString program;
    QStringList arguments;
    QString workingDirectory;
    QProcessEnvironment environment;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One running core. Its output (both streams) arrives line by line; `exited` comes once,
// whether it ended by itself or was stopped.
class CoreProcess : public QObject {
    Q_OBJECT
public:
    // A line longer than this is passed on in pieces.
    static constexpr qsizetype kMaxLineBytes = 65536;

    explicit CoreProcess(QObject* parent = nullptr);
    ~CoreProcess() override;

    // Starts the program; an error text (Russian) when it could not be started.
    QCoro::Task<QString> start(CoreLaunch launch);
    // SIGTERM to the whole process group, SIGKILL after `wait`; returns once it has ended.
    QCoro::Task<> stop(std::chrono::milliseconds wait);
    pid_t pid() const { return pid_; }
    bool running() const;

Q_SIGNALS:
    void lines(const QStringList& lines);
    // -1 when a signal ended it.
    void exited(int exitCode);

private:
    void readOutput(bool final);
    void onFinished();

    QProcess* process_ = nullptr;
    pid_t pid_ = 0;
    QByteArray pending_;
    bool finished_ = false;
};

// Kills the process group `pid` leads and the process itself, when /proc shows that `pid`
// is still the process started at `startTime` (field 22 of /proc/<pid>/stat) and owned by
// `uid`; a recycled process id is left alone. True when something was signalled.
bool killRecordedCore(pid_t pid, qulonglong startTime, uid_t uid,
                      const QString& procRoot = QStringLiteral("/proc"));
// Field 22 of /proc/<pid>/stat, or 0.
qulonglong processStartTime(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));
