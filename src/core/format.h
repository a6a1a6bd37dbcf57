#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

// Russian texts for times, durations and traffic amounts as the screens show them. Pure
// functions: the clock is always passed in (ruDateTime reads it once when it is not).

struct RemainingText {
    double progress = 0.0; // share of the nominal period still left, 0..1
    QString text;
};

struct TrafficAmount {
    QString number; // decimal comma: "0,98"
    QString unit;   // "МБ" or "ГБ"
};

// plural(n, "час", "часа", "часов") for a whole number n >= 0.
QString plural(qint64 n, const QString& one, const QString& few, const QString& many);

// What is left of the subscription: a trial counts up (ceiling) and switches to days above
// 23 hours; a paid one counts down (floor) and switches at whole days and hours.
RemainingText remaining(std::chrono::microseconds left, bool trial);
RemainingText remaining(const QDateTime& expireAt, const QDateTime& now, bool trial);

// "5 марта": the local day and the month's genitive name, no year.
QString ruDate(const QDateTime& t);
// ruDate(t) alone when t is 48 hours or more ahead of now, else followed by ", HH:mm" local;
// the year follows the month when it is not now's year ("10 января 2028").
QString ruDateTime(const QDateTime& t, std::optional<QDateTime> now = std::nullopt);

// "hh:mm:ss" with the hours unbounded ("100:00:05").
QString hms(std::chrono::microseconds elapsed);

// A byte count in mebibytes (one decimal below 100, none from 100) or, from 1000 MiB, in
// gibibytes with two decimals.
TrafficAmount fmt(qint64 bytes);

// An e-mail address for log lines: lower-cased and trimmed, the local part cut to its first two
// characters followed by "***" ("ab***@mail.ru"). Counts user-visible characters, not UTF-16
// units, so an emoji or an accented letter is never cut in half. With "@" missing or among the
// first two characters the lower-cased text is returned whole.
QString maskEmailAddress(const QString& text);
