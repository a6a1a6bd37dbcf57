#include "core/device_info.h"

#include "core/app_info.h"

#include <QCryptographicHash>
#include <QRegularExpression>

std::vector<std::pair<QByteArray, QByteArray>> DeviceInfo::headers() const {
    return {
        {"user-agent", appinfo::kUserAgent},      {"x-hwid", hwid.toUtf8()},
        {"x-device-os", deviceOs.toUtf8()},       {"x-ver-os", osVersion.toUtf8()},
        {"x-device-model", deviceModel.toUtf8()},
    };
}

DeviceInfo DeviceInfo::make(const QString& machineId, const QString& osDescription,
                            const QString& hostName, const QString& deviceOs) {
    static const QRegularExpression versionPattern(QStringLiteral("\\d+\\.\\d+\\.\\d+"));
    DeviceInfo info;
    info.hwid = hwidFromMachineId(machineId);
    info.deviceOs = deviceOs;
    info.osVersion = versionPattern.match(osDescription).captured(0);
    info.deviceModel = hostName;
    return info;
}

QString machineGuidFromRegOutput(const QString& output) {
    static const QRegularExpression pattern(QStringLiteral("MachineGuid\\s+REG_SZ\\s+(\\S+)"));
    return pattern.match(output).captured(1);
}

QString hwidFromMachineId(const QString& machineId) {
    const QByteArray digest = QCryptographicHash::hash(
        QStringLiteral("lumivor:").append(machineId).toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(32));
}
