#include "platform/linux/file_key_store.h"

#include <QFile>

FileKeyStore::FileKeyStore(QString file) : file_(std::move(file)) {}

QCoro::Task<std::optional<QString>> FileKeyStore::read() {
    QFile file(file_);
    if (!file.exists())
        co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(file.errorString(), file_);
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (file.permissions() & others)
        file.setPermissions(kMode);
    const QString key = QString::fromUtf8(file.readAll()).trimmed();
    if (file.error() != QFileDevice::NoError)
        throw StoreError(file.errorString(), file_);
    if (key.isEmpty())
        co_return std::nullopt;
    co_return key;
}

QCoro::Task<> FileKeyStore::write(QString key) {
    writeFileAtomically(file_, key.trimmed().toUtf8(), kMode);
    co_return;
}

QCoro::Task<> FileKeyStore::remove() {
    QFile file(file_);
    if (file.exists() && !file.remove())
        throw StoreError(file.errorString(), file_);
    co_return;
}
