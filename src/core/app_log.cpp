#include "core/app_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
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
// the log in one rename, so a crash never loses the log or leaves half of it.
void halve(const QString& path) {
    QFile old(path);
    if (!old.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> all = splitLines(old.readAll());
    old.close();
    QByteArray kept;
    for (qsizetype i = all.size() / 2; i < all.size(); ++i)
        kept += all[i] + '\n';
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly) && out.write(kept) == kept.size())
        out.commit();
    else
        out.cancelWriting();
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
    if (info.exists() && info.size() > maxBytes_)
        halve(file_);
    QFile file(file_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8() + '\n');
    file.flush();
}

void AppLog::clear() {
    lines_.clear();
    QFile file(file_);
    if (file.exists() && file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
}
