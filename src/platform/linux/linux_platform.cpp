// The Linux choices behind the platform interfaces.
#include "platform/device_identity.h"
#include "platform/key_store.h"
#include "platform/linux/file_key_store.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return loadLinuxDeviceInfo();
}

std::unique_ptr<KeyStore> makeKeyStore(QString keyFile) {
    return std::make_unique<FileKeyStore>(std::move(keyFile));
}
