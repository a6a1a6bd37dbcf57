// The Linux choices behind the platform interfaces.
#include "platform/device_identity.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return loadLinuxDeviceInfo();
}

#include "platform/linux/linux_updater.h"
#include "platform/linux/xdg_autostart.h"

std::unique_ptr<Updater> createUpdater(UpdaterSetup setup) {
    return std::make_unique<LinuxUpdater>(std::move(setup));
}

std::unique_ptr<Autostart> createAutostart(QString executablePath, AppLog& log) {
    return std::make_unique<XdgAutostart>(std::move(executablePath), log);
}
