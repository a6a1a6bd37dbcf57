#include "core/app_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Lines of a text file; a line feed or CR LF ends a line.
QStringList readLines(QFile& file) {
    QStringList result;
    const QByteArray data = file.readAll();
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        QByteArray line = data.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        result << QString::fromUtf8(line);
        start = end + 1;
    }
    return result;
}

} // namespace

AppLog::AppLog(QString file) : file_(std::move(file)) { loadTail(); }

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
    QStringList all = readLines(file);
    if (all.size() > kMaxLines)
        all = all.mid(all.size() - kMaxLines);
    lines_ = all;
}

void AppLog::add(const QString& level, const QString& message) {
    const QString line = formatLine(level, QDateTime::currentDateTime(), message);
    lines_.append(line);
    if (lines_.size() > kMaxLines)
        lines_.remove(0, lines_.size() - kMaxLines);

    const QFileInfo info(file_);
    if (!QDir().mkpath(info.absolutePath()))
        return;
    if (info.exists() && info.size() > maxBytes_) {
        QFile old(file_);
        if (old.open(QIODevice::ReadOnly)) {
            const QStringList all = readLines(old);
            old.close();
            const QStringList kept = all.mid(all.size() / 2);
            // Rewritten through a temporary file so a crash never leaves half a log.
            const QString temporary = file_ + QStringLiteral(".tmp");
            QFile out(temporary);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                out.write(kept.join('\n').toUtf8());
                out.write("\n");
                out.close();
                QFile::remove(file_);
                QFile::rename(temporary, file_);
            }
        }
    }
    QFile file(file_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8());
    file.write("\n");
    file.flush();
}

void AppLog::clear() {
    lines_.clear();
    QFile file(file_);
    if (file.exists() && file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
}
