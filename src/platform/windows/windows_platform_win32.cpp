// The Windows choices behind the platform interfaces.
#include "platform/device_identity.h"
#include "platform/host_routes.h"
#include "platform/key_store.h"
#include "platform/windows/direct_dpapi_store.h"
#include "platform/windows/windows_autostart.h"
#include "platform/windows/windows_host_routes.h"
#include "platform/windows/windows_updater.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return co_await loadWindowsDeviceInfo();
}

std::unique_ptr<KeyStore> makeKeyStore(QString keyFile) {
    return std::make_unique<DirectDpapiStore>(std::move(keyFile));
}

std::unique_ptr<Updater> createUpdater(UpdaterSetup setup) {
    return std::make_unique<WindowsUpdater>(std::move(setup));
}

std::unique_ptr<Autostart> createAutostart(QString executablePath, AppLog& log) {
    return std::make_unique<WindowsAutostart>(std::move(executablePath), log);
}

// Host routes and left-over cores: PowerShell, "route" and "taskkill".

std::unique_ptr<HostRoutes> makeHostRoutes() {
    return std::make_unique<WindowsHostRoutes>();
}

QCoro::Task<> killLeftoverCores() {
    co_await killWindowsCoreProcesses();
}
