// The Linux choices behind the platform interfaces.
#include "platform/device_identity.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return loadLinuxDeviceInfo();
}
