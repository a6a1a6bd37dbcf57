#pragma once

#include "platform/windows/dpapi_store.h"

// The key store of the Windows program: DpapiStore's file form, with DPAPI called directly
// (win32_dpapi.h) instead of a PowerShell start per key operation.
class DirectDpapiStore final : public DpapiStore {
public:
    using DpapiStore::DpapiStore;

protected:
    QCoro::Task<std::optional<QByteArray>> protect(QByteArray key) override;
    QCoro::Task<std::optional<QString>> unprotect(QByteArray stored) override;
};
