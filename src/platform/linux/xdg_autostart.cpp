#include "platform/linux/xdg_autostart.h"

#include "core/app_info.h"
#include "core/app_log.h"
#include "core/local_stores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <optional>

namespace {

QString configFolder(const QString& given) {
    if (!given.isEmpty())
        return given;
    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const QString fromEnvironment = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment))
        return fromEnvironment;
    return QDir::home().filePath(QStringLiteral(".config"));
}

// The value of `key` in the [Desktop Entry] group, escapes left as written.
std::optional<QString> entryValue(const QByteArray& text, const QString& key) {
    bool inGroup = false;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith('[')) {
            inGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

} // namespace

XdgAutostart::XdgAutostart(QString executablePath, AppLog& log, QString configHome)
    : executablePath_(std::move(executablePath)), log_(log),
      entryPath_(
          QDir(configFolder(configHome)).filePath(QStringLiteral("autostart/lumivor.desktop"))) {}

namespace {

// A string value of a desktop entry: line breaks, tabs and backslashes escaped.
QString stringValue(const QString& text) {
    QString value;
    for (QChar c : text) {
        if (c == '\\')
            value += QStringLiteral("\\\\");
        else if (c == '\n')
            value += QStringLiteral("\\n");
        else if (c == '\t')
            value += QStringLiteral("\\t");
        else if (c == '\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

} // namespace

QString XdgAutostart::execValue(const QString& executablePath) {
    // Inside double quotes, ", `, $ and \ are escaped with a backslash; % is doubled so it is
    // not read as a field code.
    QString quoted = QStringLiteral("\"");
    for (QChar c : executablePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += QStringLiteral("\" --autostart");
    // Then the escapes of every string value in a desktop file.
    return stringValue(quoted);
}

QString XdgAutostart::tryExecValue(const QString& executablePath) {
    return stringValue(executablePath);
}

QByteArray XdgAutostart::entryText(const QString& executablePath) {
    // TryExec: once the program is uninstalled, desktops skip the entry instead of failing.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           QByteArray(appinfo::kProductTitle) +
           "\n"
           "Exec=" +
           execValue(executablePath).toUtf8() +
           "\n"
           "TryExec=" +
           tryExecValue(executablePath).toUtf8() +
           "\n"
           "Icon=lumivor\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

QCoro::Task<bool> XdgAutostart::isEnabled() {
    QFile file(entryPath_);
    if (!file.open(QIODevice::ReadOnly))
        co_return false;
    const QByteArray text = file.readAll();
    file.close();
    // A desktop may switch an entry off instead of deleting it.
    if (entryValue(text, QStringLiteral("Hidden")) == QStringLiteral("true") ||
        entryValue(text, QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false"))
        co_return false;
    // Another path, or an entry of an older version without TryExec: written anew.
    if (entryValue(text, QStringLiteral("Exec")) != execValue(executablePath_) ||
        entryValue(text, QStringLiteral("TryExec")) != tryExecValue(executablePath_)) {
        log_.info(QStringLiteral("Автозапуск: путь в задаче устарел, обновляю"));
        co_await setEnabled(true);
    }
    co_return true;
}

QCoro::Task<> XdgAutostart::setEnabled(bool enabled) {
    if (!enabled) {
        if (QFile::exists(entryPath_) && !QFile::remove(entryPath_))
            throw AutostartError(QStringLiteral("Автозапуск: не удалось удалить ") + entryPath_);
        co_return;
    }
    const QString folder = QFileInfo(entryPath_).absolutePath();
    const QString failed = QStringLiteral("Автозапуск: не удалось записать ") + entryPath_;
    if (!QDir().mkpath(folder))
        throw AutostartError(failed);
    try {
        writeFileAtomically(entryPath_, entryText(executablePath_));
    } catch (const StoreError&) {
        throw AutostartError(failed);
    }
    co_return;
}
