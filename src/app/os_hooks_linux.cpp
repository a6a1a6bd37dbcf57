#include "app/os_hooks.h"
#include "platform/notifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oshooks {

namespace {

// Ends this user's processes running exactly `executable`. Only this installation's own
// core is matched, by its full path, so another copy of the program (or a test run beside
// it) keeps its core.
int killProcessesRunning(const QString& executable) {
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    if (wanted.isEmpty())
        return 0;
    const uid_t me = ::getuid();
    int killed = 0;
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid())
            continue;
        const QString folder = QStringLiteral("/proc/") + entry;
        struct stat info = {};
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid != me)
            continue;
        QString target = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
        if (target.endsWith(QLatin1String(" (deleted)")))
            target.chop(10);
        if (target == wanted && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

} // namespace

std::function<QCoro::Task<>()> leftoverCoreKiller(QString coreExecutable) {
    return [coreExecutable]() -> QCoro::Task<> {
        killProcessesRunning(coreExecutable);
        co_return;
    };
}

void endCoresNow(const QString& coreExecutable) {
    killProcessesRunning(coreExecutable);
}

void keepNewFilesPrivate() {
    ::umask(077);
}

RuntimeFolder instanceFolder(const QString&) {
    return privateRuntimeFolder();
}

bool keepsTrayIcon() {
    return true;
}

QString notificationRefusedText(const QString& result) {
    // The notifier's results name the Windows shell's calls; here the tray is the desktop's
    // notification area (a StatusNotifier host or the XEmbed tray).
    if (result == Notifier::kAddRefused)
        return QStringLiteral("Уведомление не показано: на рабочем столе нет области "
                              "уведомлений (системного трея)");
    if (result == Notifier::kModifyRefused)
        return QStringLiteral("Уведомление не показано: рабочий стол не принимает всплывающие "
                              "уведомления");
    return QStringLiteral("Уведомление не показано: ") + result;
}

namespace {
// The write end of the pair: a signal handler may only do async-signal-safe things, so it
// writes one byte and the event loop does the rest.
int terminationPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
}
} // namespace

void onTerminationRequest(QObject* context, std::function<void()> handler) {
    if (terminationPipe[0] >= 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, context);
    QObject::connect(
        notifier, &QSocketNotifier::activated, context, [handler = std::move(handler)] {
            char bytes[16];
            [[maybe_unused]] const ssize_t read = ::read(terminationPipe[0], bytes, sizeof bytes);
            handler();
        });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

} // namespace oshooks
