#include "helper/peer_files.h"

#include "core/signal_wait.h"

#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Restores root's file-system ids on every way out of the read.
struct FileSystemIdentity {
    FileSystemIdentity(uid_t uid, gid_t gid) {
        ::setfsgid(gid);
        ::setfsuid(uid);
    }
    ~FileSystemIdentity() {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    bool took(uid_t uid, gid_t gid) const {
        // setfsuid answers the previous value; asking again with an invalid id reads it.
        return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
               static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
    }
};

QString reason(int error) {
    switch (error) {
    case ELOOP:
        return QStringLiteral("это символическая ссылка");
    case EACCES:
    case EPERM:
        return QStringLiteral("нет доступа");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

PeerFile readFileAsPeer(const QString& path, uid_t uid, gid_t gid, qint64 maxBytes) {
    PeerFile file;
    file.path = path;
    int fd = -1;
    {
        const FileSystemIdentity identity(uid, gid);
        if (!identity.took(uid, gid)) {
            file.error = QStringLiteral("не удалось сменить права доступа");
            return file;
        }
        // O_NONBLOCK: a FIFO planted in place of the file must not hang the open.
        fd = ::open(path.toLocal8Bit().constData(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0) {
        if (errno == ENOENT)
            file.missing = true;
        else
            file.error = reason(errno);
        return file;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        file.error = QStringLiteral("это не обычный файл");
        return file;
    }
    if (info.st_size > maxBytes) {
        ::close(fd);
        file.error = QStringLiteral("файл слишком большой");
        return file;
    }
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            file.error = reason(errno);
            break;
        }
        if (got == 0)
            break;
        content.append(buffer, got);
        if (content.size() > maxBytes) {
            file.error = QStringLiteral("файл слишком большой");
            break;
        }
    }
    ::close(fd);
    if (file.error.isEmpty())
        file.content = std::move(content);
    return file;
}

QCoro::Task<std::vector<PeerFile>> readFilesAsPeer(QStringList paths, uid_t uid, gid_t gid,
                                                   std::chrono::milliseconds limit) {
    struct Shared {
        std::vector<PeerFile> files;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    // The file-system ids are per thread, so the switch never affects the helper's other work.
    QThread* thread = QThread::create([shared, paths, uid, gid] {
        std::vector<PeerFile> files;
        for (const QString& path : paths)
            files.push_back(readFileAsPeer(path, uid, gid));
        shared->files = std::move(files);
        shared->done = true;
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    co_await SignalWait(thread, limit, &QThread::finished);
    if (shared->done)
        co_return std::move(shared->files);
    // A thread stuck in the file system is left to itself; it only holds its own copy.
    std::vector<PeerFile> failed;
    for (const QString& path : paths)
        failed.push_back(PeerFile{path, {}, false, QStringLiteral("файл не прочитан вовремя")});
    co_return failed;
}
