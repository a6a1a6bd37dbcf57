// The program "lumivor": the window with the VPN client, or, given a command, the command
// line that drives the running instance.
#include "app/command_line.h"
#include "app/first_frame_report.h"
#include "app/os_hooks.h"
#include "app/program.h"
#include "app/theme.h"
#include "core/app_log.h"
#include "core/service_settings.h"
#include "platform/control_channel.h"
#include "platform/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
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
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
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
    attachParentConsole();
    const CommandLine line = parseCommandLine(argumentsOf(argc, argv));
    if (line.mode == CommandLine::Mode::usageError) {
        printError(line.problem);
        printError(usageText());
        return exitcode::usage;
    }
    if (line.mode == CommandLine::Mode::command) {
        QCoreApplication app(argc, argv);
        return runCommandClient(controlChannelName(dataFolder()), line.request);
    }

    QApplication app(argc, argv);
    reportFirstFrameIfAsked(app);
    markStartStep("application");
    const QString data = dataFolder();
    const auto claim = claimSingleInstance(std::filesystem::path(data.toStdU16String()));
    if (!claim)
        return activateRunningInstance(controlChannelName(data));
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
    // process ends, and coroutines may still be waiting on them when the loop stops.
    auto* program =
        new Program(ProgramSetup{.dataFolder = data,
                                 .appFolder = QCoreApplication::applicationDirPath(),
                                 .executablePath = QCoreApplication::applicationFilePath(),
                                 .autostart = line.autostart});
    oshooks::onTerminationRequest(program, [program] { program->requestShutdown(); });
    auto starting = startProgram(program);
    Q_UNUSED(starting);
    return app.exec();
}
