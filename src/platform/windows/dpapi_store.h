#pragma once

#include "core/local_stores.h"

#include <QString>
#include <chrono>

// The access key encrypted for the current Windows user with DPAPI (CurrentUser scope, no
// entropy), stored as the Base64 text of the protected bytes. Here the work is done by
// PowerShell scripts whose text is part of the file format (the key travels on standard input
// only); on Windows the program uses DirectDpapiStore, which calls DPAPI itself for the same
// file form.
class DpapiStore : public KeyStore {
public:
    static const QString kProtectScript;
    static const QString kUnprotectScript;

    explicit DpapiStore(QString file,
                        std::chrono::milliseconds powershellTimeout = std::chrono::seconds(30));

    // None when the file is missing or cannot be decrypted (damaged, or another user's).
    // Throws StoreError when the file cannot be read or PowerShell cannot be run.
    QCoro::Task<std::optional<QString>> read() override;
    // Throws StoreError("DPAPI", "") when encryption fails, before the file is touched;
    // otherwise replaces the file atomically (StoreError on a file-system failure).
    QCoro::Task<> write(QString key) override;
    QCoro::Task<> remove() override;

    const QString& file() const { return file_; }

protected:
    // The Base64 text of the protected key; none when encryption failed.
    virtual QCoro::Task<std::optional<QByteArray>> protect(QByteArray key);
    // The key from the stored text; none when it cannot be decrypted. Throws StoreError when
    // decryption cannot be attempted at all.
    virtual QCoro::Task<std::optional<QString>> unprotect(QByteArray stored);

private:
    QString file_;
    std::chrono::milliseconds timeout_;
};
