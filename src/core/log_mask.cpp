#include "core/log_mask.h"

#include "core/access_key.h"

#include <QRegularExpression>

namespace {

QString maskUuid(const QString& uuid) {
    return QStringLiteral("********-****-****-****-********") + uuid.right(4);
}

// Replaces every match of `pattern`; group 1 (when present) is the part to mask, the rest of
// the match is kept around it.
template <typename Mask>
QString replaceEach(const QString& text, const QRegularExpression& pattern, Mask mask) {
    QString out;
    qsizetype from = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const int group = pattern.captureCount() >= 1 ? 1 : 0;
        out += QStringView(text).mid(from, m.capturedStart(group) - from);
        out += mask(m.captured(group));
        from = m.capturedEnd(group);
    }
    out += QStringView(text).mid(from);
    return out;
}

} // namespace

QString maskLogSecrets(const QString& text, const QStringList& knownKeys) {
    static const QRegularExpression uuid(
        QStringLiteral("(?<![0-9A-Fa-f])[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                       "[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}(?![0-9A-Fa-f])"));
    // A key code after "k=" in a query, or after "lumi://add/" (any case of the scheme).
    static const QRegularExpression keyInQuery(
        QStringLiteral("(?<=[?&]k=)([A-Za-z0-9_-]{6,64})(?![A-Za-z0-9_-])"));
    static const QRegularExpression keyInLink(
        QStringLiteral("(?i)(?<=lumi://add/)([A-Za-z0-9_-]{6,64})(?![A-Za-z0-9_-])"));

    QString out = replaceEach(text, uuid, maskUuid);
    out = replaceEach(out, keyInQuery, maskKey);
    out = replaceEach(out, keyInLink, maskKey);
    for (const QString& key : knownKeys) {
        if (!isKeyCode(key))
            continue; // a short or odd value would mask unrelated text
        const QRegularExpression exact(QStringLiteral("(?<![A-Za-z0-9_-])") +
                                       QRegularExpression::escape(key) +
                                       QStringLiteral("(?![A-Za-z0-9_-])"));
        out = replaceEach(out, exact, maskKey);
    }
    return out;
}
