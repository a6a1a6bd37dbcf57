#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>
#include <sys/types.h>
#include <vector>

// A file read on behalf of a local user: opened with that user's file-system rights, never
// with root's, so a symbolic link or a path the user cannot read gives nothing.
struct PeerFile {
    QString path;
    QByteArray content;
    bool missing = false; // no such file: not an error
    QString error;        // Russian reason when the file exists and was not taken
};

inline constexpr qint64 kMaxPeerFileBytes = 64LL * 1024 * 1024;

// Reads `path` on the calling thread with its file-system uid/gid switched to `uid`/`gid`
// for the open (switched back afterwards): the last component must not be a symbolic link,
// the file must be a regular one of at most `maxBytes`. The process's supplementary groups
// take part in the check, so the helper runs without any.
PeerFile readFileAsPeer(const QString& path, uid_t uid, gid_t gid,
                        qint64 maxBytes = kMaxPeerFileBytes);

// The same for several files, on a thread of its own, so a file system that never answers
// cannot stall the helper: after `limit` the files not read yet count as failed.
QCoro::Task<std::vector<PeerFile>> readFilesAsPeer(QStringList paths, uid_t uid, gid_t gid,
                                                   std::chrono::milliseconds limit);
