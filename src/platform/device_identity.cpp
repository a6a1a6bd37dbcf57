/*
 * Collects this machine's identity for each platform. Each loader passes a machine id, the kernel
 * version, the host name and the platform name to DeviceInfo::make; the Windows one reads the id
 * through an asynchronous registry query.
 */
#include "platform/device_identity.h"

#include "core/process.h"

#include <QFile>
#include <QHostInfo>
#include <QSysInfo>
#include <stdexcept>

QCoro::Task<DeviceInfo> loadWindowsDeviceInfo() {
    ProcessRequest request;
    request.program = QStringLiteral("reg");
    request.arguments = {QStringLiteral("query"),
                         QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                         QStringLiteral("/v"), QStringLiteral("MachineGuid")};
    const ProcessResult result = co_await runProcess(request);
    // Only a failure to launch throws. A query that ran but exited with an error still hands its
    // output to the parser.
    if (!result.started)
        throw std::runtime_error("the registry query could not be started");
    // The output is decoded with the local 8-bit encoding, not as UTF-8.
    const QString guid = machineGuidFromRegOutput(QString::fromLocal8Bit(result.standardOutput));
    co_return DeviceInfo::make(guid, QSysInfo::kernelVersion(), QHostInfo::localHostName(),
                               QStringLiteral("Windows"));
}

DeviceInfo loadLinuxDeviceInfo(const QString& machineIdFile) {
    QString machineId;
    QFile file(machineIdFile);
    // If the file is absent or unreadable, machineId stays empty and the device info is still
    // built.
    if (file.open(QIODevice::ReadOnly))
        machineId = QString::fromUtf8(file.readAll()).trimmed();
    return DeviceInfo::make(machineId, QSysInfo::kernelVersion(), QHostInfo::localHostName(),
                            QStringLiteral("Linux"));
}
