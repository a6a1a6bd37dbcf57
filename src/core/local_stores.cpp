#include "core/local_stores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

StoreError::StoreError(QString message, QString path)
    : std::runtime_error(
          (path.isEmpty() ? message : message + QStringLiteral(": ") + path).toStdString()),
      message_(std::move(message)), path_(std::move(path)) {}

void writeFileAtomically(const QString& path, const QByteArray& content,
                         std::optional<QFileDevice::Permissions> permissions) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw StoreError(QStringLiteral("cannot create the folder"), folder);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StoreError(file.errorString(), path);
    if (permissions && !file.setPermissions(*permissions)) {
        const QString message = file.errorString();
        file.cancelWriting();
        throw StoreError(message, path);
    }
    // The explicit flush matters: QSaveFile::commit() ignores a failed flush of its buffer (a
    // full disk) and renames an empty file over the target, reporting success.
    if (file.write(content) != content.size() || !file.flush()) {
        const QString message = file.errorString();
        file.cancelWriting();
        throw StoreError(message, path);
    }
    // commit() syncs and renames over the target.
    if (!file.commit())
        throw StoreError(file.errorString(), path);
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
    writeFileAtomically(file_, value.toUtf8());
    co_return;
}
