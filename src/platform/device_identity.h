#pragma once

#include "core/device_info.h"

#include <qcoro/qcorotask.h>

// The identity of this machine as the current platform determines it.
QCoro::Task<DeviceInfo> loadDeviceInfo();

// Windows: the machine GUID from the "reg" query. Fails (throws) when "reg" cannot start.
QCoro::Task<DeviceInfo> loadWindowsDeviceInfo();

// Linux: the machine id from `machineIdFile` (/etc/machine-id normally).
DeviceInfo loadLinuxDeviceInfo(const QString& machineIdFile = QStringLiteral("/etc/machine-id"));
