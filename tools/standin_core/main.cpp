// The stand-in core: invoked like the real core ("run -c <config>"), it reads the
// configuration, carries each HTTP inbound through the outbound its routing rule names (the
// outbound's address being an HTTP proxy that stands in for the server), serves traffic
// counters at /debug/vars on the metrics address and prints a line containing "started"
// once it listens. On a configuration it cannot run it prints the reason and exits non-zero.
//
// Test behaviours, chosen by environment variables:
//   STANDIN_CORE_NO_START=1          never print the "started" line (keeps running)
//   STANDIN_CORE_STARTED_LINES=N     print the "started" line N times
//   STANDIN_CORE_LINES=N             after starting, print N numbered lines
//   STANDIN_CORE_EXIT_CODE=C         after those lines, exit with code C
//   STANDIN_CORE_IGNORE_TERM_MS=N    keep running for N ms after being asked to terminate
//   STANDIN_CORE_METRICS_PADDING=N   pad the /debug/vars answer with N spaces
//   STANDIN_CORE_NO_ADAPTER=1        a "tun" inbound makes no TUN adapter and no routes (the
//                                    demo and tests without network rights); synthetic
//                                    traffic on the first server outbound instead
#include "standin_core.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

namespace {

int envNumber(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

void printLine(const QByteArray& line, FILE* stream = stdout) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

[[noreturn]] void fail(const QByteArray& reason, int code = 1) {
    printLine("Failed to start: " + reason, stderr);
    std::exit(code);
}

bool geoFilesPresent() {
    QString folder = qEnvironmentVariable("XRAY_LOCATION_ASSET");
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath();
    return QFileInfo(QDir(folder).filePath(QStringLiteral("geosite.dat"))).isFile() &&
           QFileInfo(QDir(folder).filePath(QStringLiteral("geoip.dat"))).isFile();
}

#ifdef Q_OS_UNIX
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop (after the configured delay) instead of killing the
// process outright, as the real core shuts down in order.
void watchTermination(QCoreApplication& app, int ignoreMs) {
    if (::pipe(terminationPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, notifier, ignoreMs] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(terminationPipe[0], &byte, 1);
        notifier->setEnabled(false);
        if (ignoreMs > 0)
            printLine("termination requested; finishing in " + QByteArray::number(ignoreMs) +
                      " ms");
        QTimer::singleShot(ignoreMs, &app, [&app] { app.exit(0); });
    });
}
#else
void watchTermination(QCoreApplication&, int) {}
#endif

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 || args[1] != QLatin1String("run") || args[2] != QLatin1String("-c"))
        fail("usage: lumivor-core run -c <config.json>", 2);

    QFile file(args[3]);
    if (!file.open(QIODevice::ReadOnly))
        fail("cannot read the configuration " + QFile::encodeName(args[3]) + ": " +
             file.errorString().toUtf8());
    std::unique_ptr<standin::Core> core;
    try {
        const auto json = nlohmann::json::parse(file.readAll().toStdString());
        standin::Config config = standin::parseConfig(json);
        if (config.usesGeoData && !geoFilesPresent())
            fail("routing refers to geo data, but geosite.dat or geoip.dat is missing");
        core = std::make_unique<standin::Core>(std::move(config));
        core->start();
    } catch (const nlohmann::json::exception& error) {
        fail(QByteArray("invalid configuration: ") + error.what());
    } catch (const standin::ConfigError& error) {
        fail(QByteArray("invalid configuration: ") + error.what());
    } catch (const standin::AdapterError& error) {
        fail(QByteArray("app/tun: ") + error.what());
    }
    watchTermination(app, envNumber("STANDIN_CORE_IGNORE_TERM_MS", 0));

    printLine("Lumivor stand-in core, pid " + QByteArray::number(app.applicationPid()));
    if (qEnvironmentVariableIntValue("STANDIN_CORE_NO_START") != 1) {
        const int startedLines = envNumber("STANDIN_CORE_STARTED_LINES", 1);
        for (int i = 0; i < startedLines; ++i)
            printLine("core: stand-in core started");
    }
    const int lines = envNumber("STANDIN_CORE_LINES", 0);
    for (int i = 1; i <= lines; ++i)
        printLine("line " + QByteArray::number(i));
    if (qEnvironmentVariableIsSet("STANDIN_CORE_EXIT_CODE"))
        return envNumber("STANDIN_CORE_EXIT_CODE", 1);
    return app.exec();
}
