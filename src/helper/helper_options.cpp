/*
 * Loads the helper's root-owned settings file into HelperOptions. applyHelperConfigFile opens and
 * vets the file, then passes at most 64 KiB of it to applyHelperConfigText, which takes the `core`
 * and `core_user` values line by line; a later line for the same key overrides an earlier one.
 */
#include "helper/helper_options.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void applyHelperConfigText(HelperOptions& options, const QByteArray& text) {
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        const qsizetype equals = line.indexOf('=');
        // A line such as "=x" has its '=' at index 0 and is skipped; since the line is trimmed
        // first, every key kept has at least one character.
        if (line.isEmpty() || line.startsWith('#') || equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
        if (key == "core" && value.startsWith(QLatin1Char('/')))
            options.corePath = value;
        else if (key == "core_user" && !value.isEmpty())
            options.coreUser = value;
    }
}

QString applyHelperConfigFile(HelperOptions& options) {
    const int fd = ::open(QFile::encodeName(options.configFile).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? QString()
                               : QStringLiteral("cannot open %1").arg(options.configFile);
    struct stat info = {};
    // The checks run on the open descriptor, so the file that passed them is the one read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) || info.st_size > 65536) {
        ::close(fd);
        return QStringLiteral("%1 must be a small regular file that only root can change")
            .arg(options.configFile);
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return QStringLiteral("cannot read %1").arg(options.configFile);
    applyHelperConfigText(options, file.read(65536));
    return {};
}
