#include "platform/windows/direct_dpapi_store.h"
#include "platform/windows/win32_dpapi.h"

QCoro::Task<std::optional<QByteArray>> DirectDpapiStore::protect(QByteArray key) {
    const std::optional<std::string> text = win32::protectKey(key.toStdString());
    if (!text)
        co_return std::nullopt;
    co_return QByteArray::fromStdString(*text);
}

QCoro::Task<std::optional<QString>> DirectDpapiStore::unprotect(QByteArray stored) {
    const win32::UnprotectedKey result = win32::unprotectKey(stored.toStdString());
    // A damaged file, or one written by another user, reads as if no key were stored.
    const QString key = QString::fromStdString(result.key).trimmed();
    if (!result.readable || key.isEmpty())
        co_return std::nullopt;
    co_return key;
}
