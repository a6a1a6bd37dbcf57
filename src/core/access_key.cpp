#include "core/access_key.h"

#include "core/service_settings.h"

#include <QRegularExpression>

bool isKeyCode(const QString& code) {
    // Anchored to the whole text: "$" alone would also match before a final line feed.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{6,64}")));
    return pattern.match(code).hasMatch();
}

std::optional<QString> parseAccessKey(const QString& text) {
    static const QString appPrefix = QStringLiteral("lumi://add/");
    QString candidate = text.trimmed();
    if (candidate.startsWith(appPrefix))
        candidate = candidate.mid(appPrefix.size());
    if (candidate.contains(QStringLiteral("://"))) {
        const QUrl url(candidate, QUrl::StrictMode);
        if (!url.isValid())
            return std::nullopt;
        const QString scheme = url.scheme().toLower();
        if (scheme != "https" && scheme != "http")
            return std::nullopt;
        // Split the encoded path: an encoded slash ("%2F") belongs to its segment.
        const QStringList segments = url.path(QUrl::FullyEncoded).split('/', Qt::SkipEmptyParts);
        if (segments.isEmpty())
            return std::nullopt;
        candidate = QUrl::fromPercentEncoding(segments.last().toUtf8());
    }
    if (!isKeyCode(candidate))
        return std::nullopt;
    return candidate;
}

QUrl subscriptionUri(const QString& keyCode) {
    return QUrl(serviceSettings().apiUrl().toString(QUrl::FullyEncoded) +
                QStringLiteral("?a=sub&k=") + keyCode);
}

QString maskKey(const QString& keyCode) {
    return QStringLiteral("\u2022\u2022\u2022\u2022") + keyCode.right(4);
}
