#pragma once

#include <QFile>
#include <QFileDevice>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// A stored value could not be written (or, for the key, read). `message` is the file-system
// message (or "DPAPI" when the key could not be encrypted); `path` the file concerned, empty
// when no file was involved.
class StoreError : public std::runtime_error {
public:
    StoreError(QString message, QString path);
    const QString& message() const { return message_; }
    const QString& path() const { return path_; }

private:
    QString message_;
    QString path_;
};

// Writes a replacement of `target` beside it and renames it over the target on commit(), so a
// crash leaves either the old or the new file, never half of one. The bytes are synced to the
// disk before the rename (otherwise a crash soon after could leave a renamed but empty or torn
// file). Missing folders are created. The temporary file is new and readable by the owner
// only from its creation; `permissions` (or, without them, the replaced file's, or for a new
// file the owner's read and write only) are applied before any byte is written. With a fixed
// `temporaryPath` that file is reused instead (a left-over from a crash is overwritten). Not
// committed, the temporary file is removed. Every failure throws StoreError.
class AtomicFile {
public:
    explicit AtomicFile(QString target,
                        std::optional<QFileDevice::Permissions> permissions = std::nullopt,
                        QString temporaryPath = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const QByteArray& bytes);
    qint64 size() const { return written_; }
    void commit();

private:
    QString target_;
    std::unique_ptr<QFile> file_;
    qint64 written_ = 0;
    bool committed_ = false;
};

// Replaces `path` with `content` through AtomicFile. Throws StoreError on failure.
void writeFileAtomically(const QString& path, const QByteArray& content,
                         std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// One value in a small UTF-8 text file (the chosen server, the e-mail, the auto-update switch,
// the message marks). Absent, empty and blank files all mean "no value".
class FileChoiceStore {
public:
    explicit FileChoiceStore(QString file);
    virtual ~FileChoiceStore() = default;

    // The trimmed content, or none when the file is missing, blank or unreadable.
    virtual QCoro::Task<std::optional<QString>> read();
    // Stores `value` as the whole content (no line feed added). Throws StoreError.
    virtual QCoro::Task<> write(QString value);

    const QString& file() const { return file_; }

private:
    QString file_;
};

// Where the access key is kept: encrypted for the user on Windows, a user-only file on Linux.
// Virtual so that controller tests can substitute their own.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The stored key, or none when nothing (usable) is stored.
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    // Stores `key`, replacing any earlier one. Throws StoreError.
    virtual QCoro::Task<> write(QString key) = 0;
    // Forgets the key; a missing file is not an error. Throws StoreError when it stays.
    virtual QCoro::Task<> remove() = 0;
};
