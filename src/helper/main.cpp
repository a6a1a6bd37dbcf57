// lumivor-helper: the root service that runs the VPN core for unprivileged local users.
#include "helper/firewall_leak_protection.h"
#include "helper/helper_daemon.h"
#include "helper/helper_options.h"
#include "platform/linux/linux_host_routes.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A self-pipe for SIGTERM and SIGINT. The handler writes one byte to end 1, and a QSocketNotifier
// on end 0 turns that byte into work on the event loop.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it makes only a write(2) call, which is async-signal-safe; its result
// is discarded.
void onSignal(int) {
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
}

// Handles start-up errors: it prints to stderr and ends the process with status 1 without
// returning to the caller.
[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "lumivor-helper: %s\n", message.toLocal8Bit().constData());
    std::exit(1);
}

// The settings file is applied before the other options, so --socket, --run-dir and --core
// override its values; --config only chooses which file is read.
HelperOptions readOptions(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs the VPN core for local users."));
    parser.addHelpOption();
    const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("Socket path."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption runDir(QStringLiteral("run-dir"), QStringLiteral("Run folder."),
                                    QStringLiteral("DIR"));
    const QCommandLineOption core(QStringLiteral("core"), QStringLiteral("Core executable."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption coreUid(QStringLiteral("core-uid"),
                                     QStringLiteral("User id the core runs as."),
                                     QStringLiteral("N"));
    const QCommandLineOption coreGid(QStringLiteral("core-gid"),
                                     QStringLiteral("Group id the core runs as."),
                                     QStringLiteral("N"));
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("Settings file."),
                                    QStringLiteral("FILE"));
    parser.addOptions({socket, runDir, core, coreUid, coreGid, config});
    parser.process(app);

    HelperOptions options;
    if (parser.isSet(config))
        options.configFile = parser.value(config);
    if (const QString problem = applyHelperConfigFile(options); !problem.isEmpty())
        fail(problem);
    if (parser.isSet(socket))
        options.socketPath = parser.value(socket);
    if (parser.isSet(runDir))
        options.runDir = parser.value(runDir);
    if (parser.isSet(core))
        options.corePath = parser.value(core);
    const auto number = [&parser](const QCommandLineOption& option) {
        bool ok = false;
        const uint value = parser.value(option).toUInt(&ok);
        // toUInt fails on empty or non-numeric text, and the helper then stops with the option's
        // name, e.g. "--core-uid needs a number".
        if (!ok)
            fail(QStringLiteral("--%1 needs a number").arg(option.names().first()));
        return value;
    };
    if (parser.isSet(coreUid))
        options.coreUid = number(coreUid);
    if (parser.isSet(coreGid))
        options.coreGid = number(coreGid);
    // Without --core-uid, the ids come from the account named by `core_user`; a --core-gid given
    // on its own still takes precedence over that account's group.
    if (!options.coreUid) {
        const passwd* account = ::getpwnam(options.coreUser.toLocal8Bit().constData());
        if (!account)
            fail(QStringLiteral("no user %1 for the core").arg(options.coreUser));
        options.coreUid = account->pw_uid;
        if (!options.coreGid)
            options.coreGid = account->pw_gid;
    }
    // A uid given without a gid reuses the same number as the group id, e.g. --core-uid=990 alone
    // gives gid 990.
    if (!options.coreGid)
        options.coreGid = *options.coreUid;
    // Also rejects a 0 given explicitly on the command line, not only one taken from an account.
    if (*options.coreUid == 0 || *options.coreGid == 0)
        fail(QStringLiteral("the core never runs as root"));
    return options;
}

// The run folder: root's, searchable by all (the socket is in it), no symbolic link.
void prepareRunDir(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // EEXIST is accepted so that a restart reuses the folder; the lstat below then checks what
    // really sits at the path and rejects a symbolic link or a folder others can write.
    if (::mkdir(name.constData(), 0755) != 0 && errno != EEXIST)
        fail(QStringLiteral("cannot create %1").arg(path));
    struct stat info = {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)))
        fail(QStringLiteral("%1 must be a folder that only root can change").arg(path));
    ::chmod(name.constData(), 0755);
}

// Requests are accepted only after the sweep has finished, because the socket is opened after it.
QCoro::Task<> run(HelperDaemon* daemon) {
    co_await daemon->sweepLeftovers();
    if (const QString problem = daemon->listen(); !problem.isEmpty())
        fail(QStringLiteral("cannot listen: %1").arg(problem));
}

// The event loop is left only after shutdown has stopped the core and removed the policy and the
// routes.
QCoro::Task<> stop(HelperDaemon* daemon) {
    co_await daemon->shutdown();
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumivor-helper"));
    const HelperOptions options = readOptions(app);
    // Options are read before the root check, so --help and option errors work for any user.
    if (::geteuid() != 0)
        fail(QStringLiteral("must run as root"));
    // File checks made on a user's behalf take the process's supplementary groups into
    // account: the helper keeps none.
    if (::setgroups(0, nullptr) != 0)
        fail(QStringLiteral("cannot clear the supplementary groups"));
    ::umask(022);
    prepareRunDir(options.runDir);

    // SOCK_CLOEXEC keeps both ends out of any program the helper executes, the core included.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        fail(QStringLiteral("socketpair failed"));
    struct sigaction action = {};
    action.sa_handler = onSignal;
    ::sigemptyset(&action.sa_mask);
    // SA_RESTART restarts system calls the signal interrupts. With SIGPIPE ignored, writing to a
    // client that has gone returns an error instead of killing the helper.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    HelperSettings settings;
    settings.socketPath = options.socketPath;
    settings.runDir = options.runDir;
    settings.corePath = options.corePath;
    settings.coreUid = *options.coreUid;
    settings.coreGid = *options.coreGid;
    LinuxHostRoutes routes;
    FirewallLeakProtection leak(options.runDir, *options.coreUid);
    HelperDaemon daemon(settings, routes, leak);

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    bool stopping = false;
    // Each wake-up drains one byte. Only the first signal starts stop(); any later SIGTERM or
    // SIGINT during shutdown is ignored.
    QObject::connect(&notifier, &QSocketNotifier::activated, &daemon, [&] {
        char byte = 0;
        (void)!::read(signalPipe[0], &byte, 1);
        if (std::exchange(stopping, true))
            return;
        static_cast<void>(stop(&daemon));
    });
    // Started before app.exec(), so the sweep's awaits resume once the event loop runs.
    static_cast<void>(run(&daemon));
    return app.exec();
}
