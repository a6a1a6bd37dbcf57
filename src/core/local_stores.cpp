#include "core/local_stores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <filesystem>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

StoreError::StoreError(QString message, QString path)
    : std::runtime_error(
          (path.isEmpty() ? message : message + QStringLiteral(": ") + path).toStdString()),
      message_(std::move(message)), path_(std::move(path)) {}

namespace {

// Pushes the closed file's bytes from the operating system's cache to the disk.
bool syncToDisk(const QString& path) {
#ifdef Q_OS_WIN
    // Qt keeps no C descriptor for a file it opened by name on Windows; _commit flushes the
    // file's buffers through a descriptor of its own.
    const int fd = _wopen(reinterpret_cast<const wchar_t*>(path.utf16()), _O_RDWR | _O_BINARY);
    if (fd < 0)
        return false;
    const bool synced = _commit(fd) == 0;
    _close(fd);
    return synced;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#endif
}

// A new file without a mode of its own is the user's alone: everything written here lives in
// the user's data, configuration or temporary folders (geo files, logs, scripts, entries).
constexpr QFileDevice::Permissions kUsualPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
    QFileDevice::WriteUser;

} // namespace

AtomicFile::AtomicFile(QString target, std::optional<QFileDevice::Permissions> permissions,
                       QString temporaryPath)
    : target_(std::move(target)) {
    const QFileInfo info(target_);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        throw StoreError(QStringLiteral("cannot create the folder"), folder);
    if (!permissions)
        permissions = info.exists() ? info.permissions() : kUsualPermissions;

    if (temporaryPath.isEmpty()) {
        // A fresh name, created exclusively and readable by the owner only.
        auto temporary = std::make_unique<QTemporaryFile>(target_ + QStringLiteral(".XXXXXX"));
        temporary->setAutoRemove(false);
        if (!temporary->open())
            throw StoreError(temporary->errorString(), target_);
        // Give the file its name now (Linux may create it unnamed): it is synced and renamed
        // by that name after closing.
        if (temporary->fileName().isEmpty())
            throw StoreError(temporary->errorString(), target_);
        file_ = std::move(temporary);
    } else {
        file_ = std::make_unique<QFile>(temporaryPath);
        if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw StoreError(file_->errorString(), temporaryPath);
    }
    if (!file_->setPermissions(*permissions)) {
        const QString message = file_->errorString();
        file_->close();
        file_->remove();
        throw StoreError(message, target_);
    }
}

AtomicFile::~AtomicFile() {
    if (!committed_ && file_) {
        file_->close();
        file_->remove();
    }
}

void AtomicFile::write(const QByteArray& bytes) {
    if (file_->write(bytes) != bytes.size())
        throw StoreError(file_->errorString(), target_);
    written_ += bytes.size();
}

void AtomicFile::commit() {
    if (!file_->flush())
        throw StoreError(file_->errorString(), target_);
    file_->close();
    if (!syncToDisk(file_->fileName()))
        throw StoreError(QStringLiteral("cannot sync the file to the disk"), target_);
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(file_->fileName().toStdU16String()),
                            std::filesystem::path(target_.toStdU16String()), error);
    if (error)
        throw StoreError(QString::fromStdString(error.message()), target_);
    committed_ = true;
}

void writeFileAtomically(const QString& path, const QByteArray& content,
                         std::optional<QFileDevice::Permissions> permissions) {
    AtomicFile file(path, permissions);
    file.write(content);
    file.commit();
}

FileChoiceStore::FileChoiceStore(QString file) : file_(std::move(file)) {}

QCoro::Task<std::optional<QString>> FileChoiceStore::read() {
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const QString value = QString::fromUtf8(file.readAll()).trimmed();
    if (file.error() != QFileDevice::NoError || value.isEmpty())
        co_return std::nullopt;
    co_return value;
}

QCoro::Task<> FileChoiceStore::write(QString value) {
    // User-only: "email.txt" holds the account's e-mail address.
    writeFileAtomically(file_, value.toUtf8(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    co_return;
}
