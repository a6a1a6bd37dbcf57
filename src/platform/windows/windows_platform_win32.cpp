// The Windows choices behind the platform interfaces.
#include "platform/device_identity.h"
#include "platform/key_store.h"
#include "platform/windows/dpapi_store.h"

QCoro::Task<DeviceInfo> loadDeviceInfo() {
    co_return co_await loadWindowsDeviceInfo();
}

std::unique_ptr<KeyStore> makeKeyStore(QString keyFile) {
    return std::make_unique<DpapiStore>(std::move(keyFile));
}
