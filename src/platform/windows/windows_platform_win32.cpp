// The Windows choices behind the platform interfaces.
#include "platform/device_identity.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return co_await loadWindowsDeviceInfo();
}

// Host routes and left-over cores: PowerShell, "route" and "taskkill".
#include "platform/host_routes.h"
#include "platform/windows/windows_host_routes.h"

std::unique_ptr<HostRoutes> makeHostRoutes() {
    return std::make_unique<WindowsHostRoutes>();
}

QCoro::Task<> killLeftoverCores() {
    co_await killWindowsCoreProcesses();
}
