#include "core/format.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <array>
#include <charconv>

using std::chrono::microseconds;

namespace {

constexpr qint64 kMicrosPerSecond = 1'000'000;
constexpr qint64 kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr qint64 kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr qint64 kMicrosPerDay = 24 * kMicrosPerHour;
constexpr qint64 kSecondsPerDay = 86'400;

QString twoDigits(qint64 value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Rounded to `decimals` places from the exact binary value as printf does (ties to even),
// but independent of the process locale; then a decimal comma.
QString fixed(double value, int decimals) {
    std::array<char, 400> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, decimals)
                         .ptr;
    return QString::fromLatin1(buffer.data(), end - buffer.data())
        .replace(QLatin1Char('.'), QLatin1Char(','));
}

QString trialText(qint64 s) {
    qint64 n = 0;
    QString unit;
    if (s > 82'800) {
        n = (s + kSecondsPerDay - 1) / kSecondsPerDay;
        unit = (n % 10 == 1 && n % 100 != 11) ? QStringLiteral("сутки") : QStringLiteral("суток");
    } else if (s > 3'600) {
        n = (s + 3'599) / 3'600;
        unit = plural(n, QStringLiteral("час"), QStringLiteral("часа"), QStringLiteral("часов"));
    } else {
        n = std::max<qint64>((s + 59) / 60, 1);
        unit =
            plural(n, QStringLiteral("минута"), QStringLiteral("минуты"), QStringLiteral("минут"));
    }
    return QStringLiteral("Тестового периода осталось %1 %2").arg(n).arg(unit);
}

QString paidText(qint64 d) {
    qint64 n = 0;
    QString unit;
    if (d >= kMicrosPerDay) {
        n = d / kMicrosPerDay;
        unit = plural(n, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней"));
    } else if (d >= kMicrosPerHour) {
        n = d / kMicrosPerHour;
        unit = plural(n, QStringLiteral("час"), QStringLiteral("часа"), QStringLiteral("часов"));
    } else {
        n = std::max<qint64>(d / kMicrosPerMinute, 1);
        unit =
            plural(n, QStringLiteral("минута"), QStringLiteral("минуты"), QStringLiteral("минут"));
    }
    return QStringLiteral("Осталось %1 %2").arg(n).arg(unit);
}

// The nominal period the progress ring is drawn against, chosen by what is left.
qint64 nominalPeriodSeconds(qint64 d) {
    if (d <= kMicrosPerDay)
        return kSecondsPerDay;
    if (d <= 7 * kMicrosPerDay)
        return 7 * kSecondsPerDay;
    if (d <= 31 * kMicrosPerDay)
        return 30 * kSecondsPerDay;
    return 365 * kSecondsPerDay;
}

} // namespace

QString plural(qint64 n, const QString& one, const QString& few, const QString& many) {
    const qint64 m10 = n % 10;
    const qint64 m100 = n % 100;
    if (m10 == 1 && m100 != 11)
        return one;
    if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14))
        return few;
    return many;
}

RemainingText remaining(microseconds left, bool trial) {
    const qint64 d = left.count();
    if (d <= 0)
        return {0.0, trial ? QStringLiteral("Тестовый период закончился")
                           : QStringLiteral("Срок истёк")};
    const qint64 s = d / kMicrosPerSecond;
    const double progress = std::clamp(double(s) / double(nominalPeriodSeconds(d)), 0.0, 1.0);
    return {progress, trial ? trialText(s) : paidText(d)};
}

RemainingText remaining(const QDateTime& expireAt, const QDateTime& now, bool trial) {
    return remaining(microseconds(now.msecsTo(expireAt) * 1000), trial);
}

QString ruDate(const QDateTime& t) {
    static const std::array<QString, 12> months = {
        QStringLiteral("января"),  QStringLiteral("февраля"), QStringLiteral("марта"),
        QStringLiteral("апреля"),  QStringLiteral("мая"),     QStringLiteral("июня"),
        QStringLiteral("июля"),    QStringLiteral("августа"), QStringLiteral("сентября"),
        QStringLiteral("октября"), QStringLiteral("ноября"),  QStringLiteral("декабря")};
    const QDate date = t.toLocalTime().date();
    return QString::number(date.day()) + QLatin1Char(' ') + months[date.month() - 1];
}

QString ruDateTime(const QDateTime& t, std::optional<QDateTime> now) {
    const QDateTime reference = now.value_or(QDateTime::currentDateTime());
    // A date in another year carries it: "до 10 января" after a year's purchase would read
    // shorter than the "до 15 января" before it.
    const int year = t.toLocalTime().date().year();
    QString date = ruDate(t);
    if (year != reference.toLocalTime().date().year())
        date += QLatin1Char(' ') + QString::number(year);
    if (reference.msecsTo(t) >= 48 * 3'600'000LL)
        return date;
    const QTime time = t.toLocalTime().time();
    return date + QStringLiteral(", ") + twoDigits(time.hour()) + QLatin1Char(':') +
           twoDigits(time.minute());
}

QString hms(microseconds elapsed) {
    const qint64 d = elapsed.count();
    // Minutes and seconds are taken modulo 60 into 0..59 even for a negative duration.
    auto modulo60 = [](qint64 v) { return ((v % 60) + 60) % 60; };
    const qint64 h = d / kMicrosPerHour;
    const qint64 m = modulo60(d / kMicrosPerMinute);
    const qint64 s = modulo60(d / kMicrosPerSecond);
    return twoDigits(h) + QLatin1Char(':') + twoDigits(m) + QLatin1Char(':') + twoDigits(s);
}

TrafficAmount fmt(qint64 bytes) {
    const double mebibytes = double(bytes) / 1'048'576.0;
    if (mebibytes >= 1000)
        return {fixed(mebibytes / 1024.0, 2), QStringLiteral("ГБ")};
    return {fixed(mebibytes, mebibytes < 100 ? 1 : 0), QStringLiteral("МБ")};
}

QString maskEmailAddress(const QString& text) {
    const QString lower = text.trimmed().toLower();
    const qsizetype at = lower.indexOf(QLatin1Char('@'));
    if (at < 0)
        return lower;
    // The end of the second character, if it lies before the "@".
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, lower);
    qsizetype end = 0;
    for (int count = 0; count < 2; ++count) {
        end = characters.toNextBoundary();
        if (end < 0 || end > at)
            return lower;
    }
    return lower.left(end) + QStringLiteral("***") + lower.mid(at);
}
