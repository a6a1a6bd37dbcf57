/*
 * Builds the error shown when the core executable cannot be started. The text depends only on
 * whether the path exists: a missing file gets one message, and an existing file that would not
 * run gets the other.
 */
#include "platform/core_unavailable.h"

#include <QDir>
#include <QFileInfo>

CoreUnavailableError coreUnavailable(const QString& executable) {
    // The displayed path uses the platform's own separators, so on Windows "C:/x/core.exe" is
    // shown as "C:\x\core.exe".
    const QString path = QDir::toNativeSeparators(executable);
    if (!QFileInfo::exists(executable))
        return CoreUnavailableError(QStringLiteral("Ядро VPN не найдено: %1. Установите ядро по "
                                                   "этому пути или переустановите Q-VPN.")
                                        .arg(path));
    return CoreUnavailableError(
        QStringLiteral("Ядро VPN не запускается: %1 (нет права на запуск или файл повреждён). "
                       "Переустановите Q-VPN.")
            .arg(path));
}
