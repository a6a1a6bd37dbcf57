#pragma once

#include <QString>
#include <utility>
#include <vector>

// The device identity sent with every request to the service, so it can count devices per
// subscription and recognise a device asking for a trial day. Determined once at start-up.
struct DeviceInfo {
    QString hwid;        // 32 lower-case hex digits
    QString deviceOs;    // "Windows" or "Linux"
    QString osVersion;   // "a.b.c" or empty
    QString deviceModel; // host name

    // Header name and value pairs in their fixed order, user agent first. Empty values are
    // still sent; callers may append their own.
    std::vector<std::pair<QByteArray, QByteArray>> headers() const;

    // Builds the identity from a machine id (the Windows machine GUID or /etc/machine-id),
    // the OS version description and the host name.
    static DeviceInfo make(const QString& machineId, const QString& osDescription,
                           const QString& hostName, const QString& deviceOs);
};

// The machine GUID from the output of `reg query HKLM\SOFTWARE\Microsoft\Cryptography
// /v MachineGuid`: the first "MachineGuid REG_SZ <value>" line; empty when there is none.
QString machineGuidFromRegOutput(const QString& output);

// The first 32 hex digits of SHA-256("lumivor:" + machineId).
QString hwidFromMachineId(const QString& machineId);
