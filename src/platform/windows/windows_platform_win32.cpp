// The Windows choices behind the platform interfaces.
#include "platform/device_identity.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return co_await loadWindowsDeviceInfo();
}

#include "platform/windows/windows_autostart.h"
#include "platform/windows/windows_updater.h"

std::unique_ptr<Updater> createUpdater(UpdaterSetup setup) {
    return std::make_unique<WindowsUpdater>(std::move(setup));
}

std::unique_ptr<Autostart> createAutostart(QString executablePath, AppLog& log) {
    return std::make_unique<WindowsAutostart>(std::move(executablePath), log);
}
