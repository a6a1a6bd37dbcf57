/*
 * Runs the core as a child process that drops to a given user with only the network admin and
 * raw-socket capabilities, in its own session and process group, and reports its merged output as
 * lines. start launches it and waits for the launch to settle; readOutput splits output into
 * lines; onFinished flushes the rest, kills the group and emits exited; stop terminates it
 * gracefully, then forcibly. processStartTime and killRecordedCore find a core left from an
 * earlier run by its pid and start time before killing it.
 */
#include "helper/core_process.h"

#include "core/signal_wait.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The same number on every architecture; older C library headers lack the name.
constexpr long kCloseRangeCall = 436;
constexpr unsigned kCloseRangeCloexec = 4;

// Runs in the child between fork and exec: raw system calls only (they act on this one
// thread, which is all the child has), and on any failure a short message and exit.
[[noreturn]] void failChild(const char* step) {
    // _exit skips the atexit handlers and stdio buffers copied from the parent.
    const char prefix[] = "lumivor-helper: cannot drop privileges for the core: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, step, std::strlen(step));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

void dropToCoreUser(uid_t uid, gid_t gid) {
    // Both bits lie in the first 32-bit word, so only data[0] needs them below.
    constexpr unsigned long kKept =
        (1UL << CAP_NET_ADMIN) | (1UL << CAP_NET_RAW); // both below 32: the first word
    // setsid makes the child the leader of a new process group whose id is its pid, which is what
    // kill(-pid_) relies on.
    if (::setsid() < 0)
        failChild("setsid");
    // Descriptors of the helper (its socket, its clients) never reach the core.
    if (::syscall(kCloseRangeCall, 3U, ~0U, kCloseRangeCloexec) != 0) {
        // Used when close_range is refused: every descriptor from 3 to 65535 is marked
        // close-on-exec one by one.
        for (int fd = 3; fd < 65536; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::umask(077);
    // EINVAL is tolerated for capability numbers the running kernel does not know.
    for (int cap = 0; cap <= 63; ++cap) {
        if (cap == CAP_NET_ADMIN || cap == CAP_NET_RAW)
            continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            failChild("bounding set");
    }
    // Supplementary groups must be cleared while the process still has root's privileges.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0)
        failChild("setgroups");
    // Without KEEPCAPS, leaving uid 0 in setresuid would empty the permitted set.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        failChild("keepcaps");
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0)
        failChild("setresgid");
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0)
        failChild("setresuid");
    // Version 3 of the header takes two data words; the second stays zero.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = data[0].inheritable = kKept;
    if (::syscall(SYS_capset, &header, data) != 0)
        failChild("capset");
    // Ambient capabilities survive exec of an ordinary binary; raising them requires them to be
    // permitted and inheritable, which capset just arranged.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0)
        failChild("ambient capabilities");
    // With no_new_privs, exec cannot gain privileges back through setuid bits or file
    // capabilities.
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        failChild("no_new_privs");
    if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid)
        failChild("identity check");
}

} // namespace

CoreProcess::CoreProcess(QObject* parent) : QObject(parent) {}

// Disconnecting first stops onFinished from emitting into an object that is being destroyed.
CoreProcess::~CoreProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->disconnect(this);
        ::kill(-pid_, SIGKILL);
        process_->kill();
        process_->waitForFinished(2000);
    }
}

// This is true from start onward until finished is seen.
bool CoreProcess::running() const {
    return process_ && !finished_;
}

// An empty result means the core started; otherwise the result is the reason it did not.
QCoro::Task<QString> CoreProcess::start(CoreLaunch launch) {
    process_ = new QProcess(this);
    process_->setProgram(launch.program);
    process_->setArguments(launch.arguments);
    process_->setWorkingDirectory(launch.workingDirectory);
    process_->setProcessEnvironment(launch.environment);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardInputFile(QProcess::nullDevice());
    const uid_t uid = launch.uid;
    const gid_t gid = launch.gid;
    // The uid and gid are captured by value because the modifier runs in the forked child, just
    // before exec.
    process_->setChildProcessModifier([uid, gid] { dropToCoreUser(uid, gid); });
    connect(process_, &QProcess::readyReadStandardOutput, this, [this] { readOutput(false); });
    connect(process_, &QProcess::finished, this, &CoreProcess::onFinished);
    // The coroutine may resume after this object has been deleted; the QPointer tells it so.
    QPointer<CoreProcess> self = this;
    process_->start();
    if (process_->state() == QProcess::Starting)
        co_await SignalWait(process_, std::chrono::milliseconds(30000), &QProcess::stateChanged);
    if (!self)
        co_return QStringLiteral("служба завершается");
    // A failed start does not go through onFinished, so finished_ is set here.
    if (process_->state() == QProcess::NotRunning && !finished_) {
        finished_ = true;
        co_return process_->errorString();
    }
    // The pid is kept for the process-group kills in stop, onFinished and the destructor.
    pid_ = static_cast<pid_t>(process_->processId());
    co_return QString();
}

// Given "a\r\nbc", this emits ["a"] and keeps "bc" until its newline arrives. A tail longer than
// kMaxLineBytes is cut into pieces of that size, and `final` flushes whatever is left.
void CoreProcess::readOutput(bool final) {
    pending_ += process_->readAll();
    QStringList complete;
    qsizetype start = 0;
    for (qsizetype end; (end = pending_.indexOf('\n', start)) >= 0; start = end + 1) {
        QByteArray line = pending_.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        complete.append(QString::fromUtf8(line));
    }
    pending_.remove(0, start);
    while (pending_.size() > kMaxLineBytes) {
        complete.append(QString::fromUtf8(pending_.left(kMaxLineBytes)));
        pending_.remove(0, kMaxLineBytes);
    }
    if (final && !pending_.isEmpty()) {
        complete.append(QString::fromUtf8(pending_));
        pending_.clear();
    }
    if (!complete.isEmpty())
        Q_EMIT lines(complete);
}

// The guard makes a second finished signal do nothing.
void CoreProcess::onFinished() {
    if (finished_)
        return;
    finished_ = true;
    readOutput(true);
    // Whatever the core left in its group goes with it.
    if (pid_ > 0)
        ::kill(-pid_, SIGKILL);
    // A crash is reported as -1.
    const int code = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    Q_EMIT exited(code);
}

QCoro::Task<> CoreProcess::stop(std::chrono::milliseconds wait) {
    if (!running())
        co_return;
    // The QPointer guards against the QProcess being deleted while stop is suspended.
    QPointer<QProcess> process = process_;
    ::kill(-pid_, SIGTERM);
    co_await SignalWait(process.data(), wait, &QProcess::finished);
    if (process && process->state() != QProcess::NotRunning) {
        ::kill(-pid_, SIGKILL);
        process->kill();
        co_await SignalWait(process.data(), std::chrono::milliseconds(3000), &QProcess::finished);
    }
}

// This returns 0 when the stat file cannot be opened or parsed, and callers treat 0 as unknown.
qulonglong processStartTime(pid_t pid, const QString& procRoot) {
    QFile stat(QStringLiteral("%1/%2/stat").arg(procRoot).arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.read(4096);
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    // The +2 skips the ')' and the following space.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // fields[0] is field 3 (state); field 22 is fields[19].
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

bool killRecordedCore(pid_t pid, qulonglong startTime, uid_t uid, const QString& procRoot) {
    // A pid of 0 or 1, an unknown start time, or a start time that differs (the pid was reused)
    // means no kill.
    if (pid <= 1 || startTime == 0 || processStartTime(pid, procRoot) != startTime)
        return false;
    struct stat info = {};
    const QByteArray folder = QStringLiteral("%1/%2").arg(procRoot).arg(pid).toLocal8Bit();
    // The process folder must also belong to the core's uid.
    if (::stat(folder.constData(), &info) != 0 || info.st_uid != uid)
        return false;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    return true;
}
