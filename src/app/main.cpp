// The program "lumivor": the window with the VPN client, or, given a command, the command
// line that drives the running instance.
#include "app/command_line.h"
#include "app/first_frame_report.h"
#include "app/os_hooks.h"
#include "app/program.h"
#include "app/theme.h"
#include "core/app_info.h"
#include "core/app_log.h"
#include "core/service_settings.h"
#include "platform/control_channel.h"
#include "platform/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStandardPaths>
#include <QThread>
#include <cstdio>

namespace {

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// $XDG_DATA_HOME/Lumivor (~/.local/share/Lumivor) on Linux, %LOCALAPPDATA%\Lumivor on Windows.
QString dataFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Lumivor"));
}

void printError(const QString& text) {
    printText(stderr, text);
}

// A second start found the first one ending: it may take over once the first has released its
// claim, which takes as long as stopping the cores does.
constexpr auto kEndingInstanceWait = std::chrono::seconds(15);

std::unique_ptr<InstanceClaim> waitForClaim(const QString& folder,
                                            std::chrono::milliseconds limit) {
    QElapsedTimer waited;
    waited.start();
    const std::filesystem::path path(folder.toStdU16String());
    while (std::chrono::milliseconds(waited.elapsed()) < limit) {
        if (auto claim = claimSingleInstance(path))
            return claim;
        QThread::msleep(100);
    }
    return nullptr;
}

// Said where the user looks: the terminal, if any, and a message box (a start from the
// desktop's menu has no terminal).
void tellUser(const QString& text) {
    printError(text);
    QMessageBox::warning(nullptr, QString::fromLatin1(appinfo::kProductTitle), text);
}

// The service's endpoints for this process; a local demo or test service is trusted through
// its own certificate file, never by switching verification off.
void loadServiceSettings() {
    const ServiceSettings settings = ServiceSettings::fromEnvironment();
    setServiceSettings(settings);
    if (!settings.caFile.isEmpty() && !trustExtraCertificates(settings.caFile))
        printError(QStringLiteral("QVPN_CA_FILE: в файле нет сертификатов: ") + settings.caFile);
}

QCoro::Task<> startProgram(Program* program) {
    try {
        co_await program->start();
    } catch (const std::exception& e) {
        // A broken installation (the default routing profile missing or invalid).
        const QString text = QStringLiteral("Запуск не удался: ") + QString::fromUtf8(e.what());
        printError(text);
        AppLog(QDir(dataFolder()).filePath(QStringLiteral("app.log"))).error(text);
        // Queued: start() may fail before the event loop runs, when exit() would be ignored.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

} // namespace

int main(int argc, char** argv) {
    oshooks::keepNewFilesPrivate();
    attachParentConsole();
    const CommandLine line = parseCommandLine(argumentsOf(argc, argv));
    switch (line.mode) {
    case CommandLine::Mode::help:
        printText(stdout, usageText());
        return exitcode::done;
    case CommandLine::Mode::version:
        printText(stdout, versionText());
        return exitcode::done;
    case CommandLine::Mode::usageError:
        printError(line.problem);
        printError(usageText());
        return exitcode::usage;
    case CommandLine::Mode::command: {
        QCoreApplication app(argc, argv);
        const RuntimeFolder folder = oshooks::instanceFolder(dataFolder());
        if (!folder.usable()) {
            printError(QStringLiteral("Q-VPN не запущен: ") + folder.problem);
            return exitcode::noInstance;
        }
        return runCommandClient(controlChannelName(folder.path), line.request);
    }
    case CommandLine::Mode::window:
        break;
    }

    QApplication app(argc, argv);
    reportFirstFrameIfAsked(app);
    markStartStep("application");
    const QString data = dataFolder();
    const RuntimeFolder instance = oshooks::instanceFolder(data);
    std::unique_ptr<InstanceClaim> claim;
    if (instance.usable()) {
        claim = claimSingleInstance(std::filesystem::path(instance.path.toStdU16String()));
        if (!claim) {
            const Activation answer = activateRunningInstance(controlChannelName(instance.path));
            if (answer == Activation::activated)
                return exitcode::done;
            // The first one is ending (or does not answer): it may be gone in a moment.
            claim = waitForClaim(instance.path, kEndingInstanceWait);
            if (!claim) {
                tellUser(answer == Activation::closing
                             ? QStringLiteral("Q-VPN ещё завершает работу. Запустите программу "
                                              "снова через несколько секунд.")
                             : QStringLiteral("Q-VPN уже запущен, но не отвечает."));
                return exitcode::failed;
            }
        }
    }
    markStartStep("single instance");

    try {
        loadServiceSettings();
    } catch (const ServiceSettingsError& e) {
        // A wrong override must never silently fall back to another service.
        printError(QStringLiteral("Настройки службы: ") + QString::fromUtf8(e.what()));
        return exitcode::failed;
    }
    applyApplicationLook(app);
    markStartStep("look");
    // Deliberately never destroyed: the objects of the running program live until the
    // process ends, and coroutines may still be waiting on them when the loop stops. Held by a
    // static, so it stays reachable on every way out of main (the leak checker agrees).
    static Program* const program =
        new Program(ProgramSetup{.dataFolder = data,
                                 .appFolder = QCoreApplication::applicationDirPath(),
                                 .executablePath = QCoreApplication::applicationFilePath(),
                                 .instanceFolder = instance.path,
                                 .instanceProblem = instance.problem,
                                 .autostart = line.autostart});
    oshooks::onTerminationRequest(program, [] { program->requestShutdown(); });
    auto starting = startProgram(program);
    Q_UNUSED(starting);
    const int code = app.exec();
    // Whatever way the loop ended, no core and no test folder outlives the program.
    program->endLeftovers();
    return code;
}
