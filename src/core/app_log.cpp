#include "core/app_log.h"

#include "core/local_stores.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

// The lines of a file's content; a line feed or CR LF ends a line. Kept as bytes so that
// halving rewrites the surviving lines exactly as they were.
QList<QByteArray> splitLines(const QByteArray& data) {
    QList<QByteArray> result;
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        QByteArray line = data.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        result << line;
        start = end + 1;
    }
    return result;
}

// Keeps the newer half of the file's lines. Rewritten through a temporary file that replaces
// the log in one rename, so a crash never loses the log or leaves half of it. False when the
// file could not be rewritten.
bool halve(const QString& path) {
    QFile old(path);
    if (!old.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> all = splitLines(old.readAll());
    old.close();
    QByteArray kept;
    for (qsizetype i = all.size() / 2; i < all.size(); ++i)
        kept += all[i] + '\n';
    try {
        AtomicFile out(path, std::nullopt, path + QStringLiteral(".tmp"));
        out.write(kept);
        out.commit();
        return true;
    } catch (const StoreError&) {
        return false;
    }
}

} // namespace

AppLog::AppLog(QString file) : file_(std::move(file)) {
    loadTail();
}

QString AppLog::formatLine(const QString& level, const QDateTime& localTime,
                           const QString& message) {
    QString text = message;
    text.replace(QChar('\n'), QStringLiteral(" \u23CE "));
    return QStringLiteral("[") + level + QStringLiteral("] ") +
           localTime.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) + QStringLiteral(" | ") + text;
}

void AppLog::loadTail() {
    QFile file(file_);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> all = splitLines(file.readAll());
    for (qsizetype i = std::max<qsizetype>(0, all.size() - kMaxLines); i < all.size(); ++i)
        lines_ << QString::fromUtf8(all[i]);
}

void AppLog::add(const QString& level, const QString& message) {
    const QString line = formatLine(level, QDateTime::currentDateTime(), message);
    lines_.append(line);
    if (lines_.size() > kMaxLines)
        lines_.remove(0, lines_.size() - kMaxLines);

    const QFileInfo info(file_);
    if (!QDir().mkpath(info.absolutePath()))
        return;
    if (info.exists() && info.size() > maxBytes_ && !halveOrHold(info.size()))
        return;
    QFile file(file_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8() + '\n');
    file.flush();
}

bool AppLog::halveOrHold(qint64 size) {
    // After a failed halving, reading the whole file again on every entry would cost more and
    // more: it is retried at most once a minute.
    const bool retry = !halvingFailed_.isValid() || halvingFailed_.hasExpired(kHalvingRetryMs);
    if (retry) {
        if (halve(file_)) {
            halvingFailed_.invalidate();
            return true;
        }
        halvingFailed_.start();
    }
    // Until a halving succeeds the file may grow to twice its limit, then entries stay in
    // memory only.
    return size < 2 * maxBytes_;
}

void AppLog::clear() {
    lines_.clear();
    QFile file(file_);
    if (file.exists() && file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
}
