// The Linux choices behind the platform interfaces.
#include "platform/device_identity.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return loadLinuxDeviceInfo();
}

// Host routes and left-over cores: `ip route`, and this user's processes named like the core.
#include "core/app_info.h"
#include "platform/host_routes.h"
#include "platform/linux/linux_host_routes.h"

std::unique_ptr<HostRoutes> makeHostRoutes() {
    return std::make_unique<LinuxHostRoutes>();
}

QCoro::Task<> killLeftoverCores() {
    killOwnProcessesNamed(QString::fromLatin1(appinfo::kCoreExecutable));
    co_return;
}
