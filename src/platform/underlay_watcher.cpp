#include "platform/underlay_watcher.h"

QString describeUnderlay(const std::optional<UnderlayFingerprint>& underlay) {
    if (!underlay)
        return QStringLiteral("нет сети");
    QString text = underlay->interfaceName.isEmpty()
                       ? QStringLiteral("интерфейс %1").arg(underlay->interfaceIndex)
                       : underlay->interfaceName;
    text += QStringLiteral(" (шлюз ") +
            (underlay->gateway.isEmpty() ? QStringLiteral("нет") : underlay->gateway) +
            QStringLiteral(", адрес ") + underlay->source + QLatin1Char(')');
    return text;
}

namespace {

QString nameOf(const std::optional<UnderlayFingerprint>& underlay) {
    if (!underlay)
        return QStringLiteral("нет сети");
    return underlay->interfaceName.isEmpty()
               ? QStringLiteral("интерфейс %1").arg(underlay->interfaceIndex)
               : underlay->interfaceName;
}

QString gatewayOf(const std::optional<UnderlayFingerprint>& underlay) {
    if (!underlay)
        return QStringLiteral("—");
    return underlay->gateway.isEmpty() ? QStringLiteral("нет") : underlay->gateway;
}

QString sourceOf(const std::optional<UnderlayFingerprint>& underlay) {
    return underlay ? underlay->source : QStringLiteral("—");
}

// "a" when both sides are equal, else "a → b".
QString fromTo(const QString& before, const QString& after) {
    return before == after ? after : before + QStringLiteral(" → ") + after;
}

} // namespace

QString describeUnderlayChange(const std::optional<UnderlayFingerprint>& before,
                               const std::optional<UnderlayFingerprint>& after) {
    QString text = QStringLiteral("Сеть сменилась: ") + fromTo(nameOf(before), nameOf(after));
    if (before || after) {
        text += QStringLiteral(", шлюз ") + fromTo(gatewayOf(before), gatewayOf(after));
        text += QStringLiteral(", адрес ") + fromTo(sourceOf(before), sourceOf(after));
    }
    return text;
}
