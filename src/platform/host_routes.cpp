/*
 * Checks IPv4 address text and keeps a record file of host routes, written one per line, or
 * removed when no routes remain.
 */
#include "platform/host_routes.h"

#include "core/local_stores.h"

#include <QFile>
#include <QRegularExpression>

bool isIPv4Address(const QString& text) {
    // Anchored to the whole text: "$" alone would also match before a final line feed.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+")));
    if (!pattern.match(text).hasMatch())
        return false;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        bool ok = false;
        if (part.size() > 3 || part.toInt(&ok) > 255 || !ok)
            return false;
    }
    return true;
}

bool isLoopbackIPv4(const QString& address) {
    // Any valid address beginning with "127." counts, for example 127.1.2.3.
    return isIPv4Address(address) && address.startsWith(QLatin1String("127."));
}

bool recordHostRoutes(const QString& recordFile, const QStringList& routes) {
    try {
        // An empty list deletes the file instead of writing an empty one. The result of remove is
        // not checked, so this branch still returns true.
        if (routes.isEmpty())
            QFile::remove(recordFile);
        else
            writeFileAtomically(recordFile, routes.join(QLatin1Char('\n')).toUtf8() + '\n',
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return true;
    } catch (const std::exception&) {
        // Exceptions from writing the file are turned into false.
        return false;
    }
}
