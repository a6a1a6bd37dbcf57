#include "app/os_hooks.h"

namespace oshooks {

std::function<QCoro::Task<>()> leftoverCoreKiller(QString) {
    return {}; // the runner's own way: "taskkill /F /IM lumivor-core.exe"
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
