// The Linux choices behind the platform interfaces.
#include "core/app_info.h"
#include "platform/device_identity.h"
#include "platform/host_routes.h"
#include "platform/key_store.h"
#include "platform/linux/file_key_store.h"
#include "platform/linux/linux_host_routes.h"
#include "platform/linux/linux_updater.h"
#include "platform/linux/xdg_autostart.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return loadLinuxDeviceInfo();
}

std::unique_ptr<KeyStore> makeKeyStore(QString keyFile) {
    return std::make_unique<FileKeyStore>(std::move(keyFile));
}

std::unique_ptr<Updater> createUpdater(UpdaterSetup setup) {
    return std::make_unique<LinuxUpdater>(std::move(setup));
}

std::unique_ptr<Autostart> createAutostart(QString executablePath, AppLog& log) {
    return std::make_unique<XdgAutostart>(std::move(executablePath), log);
}

// Host routes and left-over cores: `ip route`, and this user's processes named like the core.

std::unique_ptr<HostRoutes> makeHostRoutes() {
    return std::make_unique<LinuxHostRoutes>();
}

QCoro::Task<> killLeftoverCores() {
    killOwnProcessesNamed(QString::fromLatin1(appinfo::kCoreExecutable));
    co_return;
}
