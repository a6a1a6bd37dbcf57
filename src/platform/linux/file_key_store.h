#pragma once

#include "core/local_stores.h"

#include <QString>

// The access key in a plain file that only the current user can read or write (mode 0600).
// Linux has no per-user encryption service that every desktop offers, so the protection is
// the file's mode, the same as ~/.ssh keys: the mode is set on the temporary file before the
// key is written into it, and the file replaces the old one atomically.
class FileKeyStore final : public KeyStore {
public:
    explicit FileKeyStore(QString file);

    // None when the file is missing or blank. Throws StoreError when it cannot be read.
    // A file that others can read (copied in by hand) is narrowed to the user first.
    QCoro::Task<std::optional<QString>> read() override;
    // Stores the trimmed key. Throws StoreError.
    QCoro::Task<> write(QString key) override;
    QCoro::Task<> remove() override;

    const QString& file() const { return file_; }
    static constexpr QFileDevice::Permissions kMode =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner;

private:
    QString file_;
};
