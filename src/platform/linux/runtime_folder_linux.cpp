#include "platform/runtime_folder.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// sockaddr_un holds 108 bytes with the terminating zero; "control.sock" is the longest name
// put in the folder.
constexpr qsizetype kMaxFolderPath = 107 - 1 - 12;

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The session's runtime folder when it is this user's own and closed to others.
QString sessionRuntimeFolder() {
    const QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        return {};
    struct stat info {};
    if (::stat(QFile::encodeName(base).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return QDir(base).filePath(QStringLiteral("lumivor"));
}

} // namespace

QString preparePrivateFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("не удалось создать папку %1: %2").arg(folder, systemError());
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return QStringLiteral("папка %1 недоступна: %2").arg(folder, systemError());
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 не папка").arg(folder);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("папка %1 принадлежит другому пользователю").arg(folder);
    // Ours: an older mode is closed to others before anything is put in it.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return QStringLiteral("папку %1 не удалось закрыть от других: %2")
            .arg(folder, systemError());
    return {};
}

RuntimeFolder privateRuntimeFolder() {
    QStringList candidates;
    if (const QString session = sessionRuntimeFolder(); !session.isEmpty())
        candidates << session;
    candidates << QDir(QDir::tempPath())
                      .filePath(QStringLiteral("lumivor-") + QString::number(::geteuid()));
    QStringList problems;
    for (const QString& candidate : candidates) {
        if (QFile::encodeName(candidate).size() > kMaxFolderPath) {
            problems << QStringLiteral("путь %1 слишком длинный для сокета").arg(candidate);
            continue;
        }
        const QString problem = preparePrivateFolder(candidate);
        if (problem.isEmpty())
            return {candidate, {}};
        problems << problem;
    }
    return {{}, problems.join(QStringLiteral("; "))};
}
