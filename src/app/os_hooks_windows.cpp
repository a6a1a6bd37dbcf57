#include "app/os_hooks.h"

#include <QProcess>

namespace oshooks {

std::function<QCoro::Task<>()> leftoverCoreKiller(QString) {
    return {}; // the runner's own way: "taskkill /F /IM lumivor-core.exe"
}

void endCoresNow(const QString&) {
    QProcess::execute(QStringLiteral("taskkill"), {QStringLiteral("/F"), QStringLiteral("/IM"),
                                                   QStringLiteral("lumivor-core.exe")});
}

void keepNewFilesPrivate() {
    // The data folder under %LOCALAPPDATA% inherits the profile's access list: the user's own.
}

RuntimeFolder instanceFolder(const QString& dataFolder) {
    return {dataFolder, {}};
}

bool keepsTrayIcon() {
    return false;
}

QString notificationRefusedText(const QString& result) {
    return QStringLiteral("Уведомление Windows не принято: ") + result;
}

void onTerminationRequest(QObject*, std::function<void()>) {
    // The end of the session reaches the window as a close request.
}

} // namespace oshooks
