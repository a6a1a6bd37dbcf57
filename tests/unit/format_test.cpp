#include "core/format.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

struct RemainingCase {
    microseconds left;
    bool trial;
    const char* text;
    double progress;
};

std::ostream& operator<<(std::ostream& os, const RemainingCase& c) {
    return os << c.left.count() << "us trial=" << c.trial;
}

class Remaining : public testing::TestWithParam<RemainingCase> {};

constexpr microseconds kDay = 24h;

} // namespace

TEST_P(Remaining, TextAndProgress) {
    const auto [progress, text] = remaining(GetParam().left, GetParam().trial);
    EXPECT_EQ(text, QString::fromUtf8(GetParam().text));
    EXPECT_NEAR(progress, GetParam().progress, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Expired, Remaining,
                         testing::Values(RemainingCase{0us, false, "Срок истёк", 0.0},
                                         RemainingCase{-5s, false, "Срок истёк", 0.0},
                                         RemainingCase{0us, true, "Тестовый период закончился",
                                                       0.0}));

// A trial counts up and switches to days only above 23 hours.
INSTANTIATE_TEST_SUITE_P(
    Trial, Remaining,
    testing::Values(
        RemainingCase{1us, true, "Тестового периода осталось 1 минута", 0.0},
        RemainingCase{61s, true, "Тестового периода осталось 2 минуты", 61.0 / 86400},
        RemainingCase{3600s, true, "Тестового периода осталось 60 минут", 3600.0 / 86400},
        RemainingCase{3601s, true, "Тестового периода осталось 2 часа", 3601.0 / 86400},
        RemainingCase{5h, true, "Тестового периода осталось 5 часов", 5.0 / 24},
        RemainingCase{20h + 1s, true, "Тестового периода осталось 21 час", 72001.0 / 86400},
        RemainingCase{82800s, true, "Тестового периода осталось 23 часа", 82800.0 / 86400},
        RemainingCase{82801s, true, "Тестового периода осталось 1 сутки", 82801.0 / 86400},
        RemainingCase{kDay + 1s, true, "Тестового периода осталось 2 суток", 86401.0 / 604800},
        RemainingCase{11 * kDay, true, "Тестового периода осталось 11 суток", 11.0 / 30},
        RemainingCase{20 * kDay, true, "Тестового периода осталось 20 суток", 20.0 / 30},
        RemainingCase{21 * kDay, true, "Тестового периода осталось 21 сутки", 21.0 / 30}));

// A paid subscription counts down and switches at whole days and hours.
INSTANTIATE_TEST_SUITE_P(
    Paid, Remaining,
    testing::Values(RemainingCase{1us, false, "Осталось 1 минута", 0.0},
                    RemainingCase{59min + 59s, false, "Осталось 59 минут", 3599.0 / 86400},
                    RemainingCase{2min, false, "Осталось 2 минуты", 120.0 / 86400},
                    RemainingCase{1h, false, "Осталось 1 час", 3600.0 / 86400},
                    RemainingCase{23h + 59min, false, "Осталось 23 часа", 86340.0 / 86400},
                    RemainingCase{kDay, false, "Осталось 1 день", 1.0},
                    RemainingCase{kDay + 1us, false, "Осталось 1 день", 86400.0 / 604800},
                    RemainingCase{7 * kDay, false, "Осталось 7 дней", 1.0},
                    RemainingCase{10 * kDay, false, "Осталось 10 дней", 1.0 / 3},
                    RemainingCase{11 * kDay, false, "Осталось 11 дней", 11.0 / 30},
                    RemainingCase{22 * kDay, false, "Осталось 22 дня", 22.0 / 30},
                    RemainingCase{30 * kDay + 12h, false, "Осталось 30 дней", 1.0},
                    RemainingCase{31 * kDay, false, "Осталось 31 день", 1.0},
                    RemainingCase{31 * kDay + 1s, false, "Осталось 31 день", 2678401.0 / 31536000},
                    RemainingCase{101 * kDay, false, "Осталось 101 день", 101.0 / 365},
                    RemainingCase{111 * kDay, false, "Осталось 111 дней", 111.0 / 365},
                    RemainingCase{500 * kDay, false, "Осталось 500 дней", 1.0}));

TEST(RemainingBetweenInstants, UsesTheDifferenceOfTheTwoInstants) {
    const QDateTime now(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
    EXPECT_EQ(remaining(now.addDays(22), now, false).text, QString::fromUtf8("Осталось 22 дня"));
    EXPECT_EQ(remaining(now.addMSecs(1), now, true).text,
              QString::fromUtf8("Тестового периода осталось 1 минута"));
    // The same instants in different zones are the same difference.
    EXPECT_EQ(remaining(now.addSecs(3 * 3600).toTimeZone(QTimeZone("Asia/Tokyo")), now, false).text,
              QString::fromUtf8("Осталось 3 часа"));
    EXPECT_EQ(remaining(now, now.addSecs(1), false).text, QString::fromUtf8("Срок истёк"));
}

TEST(Plural, RussianForms) {
    const struct {
        qint64 n;
        const char* form;
    } cases[] = {{0, "many"},  {1, "one"},   {2, "few"},   {4, "few"},    {5, "many"},
                 {11, "many"}, {12, "many"}, {14, "many"}, {21, "one"},   {22, "few"},
                 {25, "many"}, {101, "one"}, {104, "few"}, {111, "many"}, {114, "many"}};
    for (const auto& c : cases)
        EXPECT_EQ(plural(c.n, "one", "few", "many"), c.form) << c.n;
}

TEST(RuDate, DayWithoutZeroAndGenitiveMonthInLocalTime) {
    // The suite runs in Europe/Moscow (UTC+3).
    const char* months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                            "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    for (int m = 1; m <= 12; ++m)
        EXPECT_EQ(ruDate(QDateTime(QDate(2026, m, 5), QTime(12, 0))),
                  "5 " + QString::fromUtf8(months[m - 1]));
    EXPECT_EQ(ruDate(QDateTime(QDate(2025, 12, 31), QTime(23, 30), Qt::UTC)),
              QString::fromUtf8("1 января"));
    EXPECT_EQ(ruDate(QDateTime(QDate(2026, 3, 14), QTime(20, 59), Qt::UTC)),
              QString::fromUtf8("14 марта"));
}

TEST(RuDateTime, TimeShownUnlessTwoDaysOrMoreAhead) {
    const QDateTime now(QDate(2026, 12, 12), QTime(10, 0));
    const QDateTime almost = now.addSecs(47 * 3600 + 59 * 60);
    EXPECT_EQ(ruDateTime(almost, now), QString::fromUtf8("14 декабря, 09:59"));
    EXPECT_EQ(ruDateTime(now.addSecs(48 * 3600), now), QString::fromUtf8("14 декабря"));
    EXPECT_EQ(ruDateTime(now.addSecs(-3 * 3600 + 5 * 60), now),
              QString::fromUtf8("12 декабря, 07:05"));
    // Shown in local time whatever zone the instant came in.
    EXPECT_EQ(ruDateTime(QDateTime(QDate(2026, 12, 12), QTime(21, 5), Qt::UTC), now),
              QString::fromUtf8("13 декабря, 00:05"));
    // Without `now` the current time is used: an instant far ahead shows the date only.
    const QDateTime ahead = QDateTime::currentDateTime().addDays(3);
    EXPECT_TRUE(ruDateTime(ahead).startsWith(ruDate(ahead)));
    EXPECT_FALSE(ruDateTime(ahead).contains(QStringLiteral(", ")));
    EXPECT_TRUE(ruDateTime(QDateTime::currentDateTime().addSecs(60)).contains(", "));
}

TEST(RuDateTime, YearShownWhenNotTheCurrentOne) {
    const QDateTime now(QDate(2026, 12, 12), QTime(10, 0));
    const struct {
        QDateTime t;
        const char* text;
    } cases[] = {
        {QDateTime(QDate(2027, 1, 10), QTime(12, 0)), "10 января 2027"},
        {QDateTime(QDate(2028, 1, 10), QTime(12, 0)), "10 января 2028"},
        {QDateTime(QDate(2026, 12, 31), QTime(12, 0)), "31 декабря"},
        {QDateTime(QDate(2025, 12, 30), QTime(8, 5)), "30 декабря 2025, 08:05"}, // past
    };
    for (const auto& c : cases)
        EXPECT_EQ(ruDateTime(c.t, now), QString::fromUtf8(c.text)) << c.text;
    // Within two days and across New Year: the year and the time.
    const QDateTime lateNight(QDate(2026, 12, 31), QTime(22, 0));
    EXPECT_EQ(ruDateTime(lateNight.addSecs(3 * 3600), lateNight),
              QString::fromUtf8("1 января 2027, 01:00"));
}

TEST(Hms, PaddedHoursMinutesSecondsWithUnboundedHours) {
    const struct {
        microseconds d;
        const char* text;
    } cases[] = {{0us, "00:00:00"},      {999999us, "00:00:00"},
                 {3725s, "01:02:05"},    {59min + 59s, "00:59:59"},
                 {24h + 1s, "24:00:01"}, {100h + 5s + 999ms, "100:00:05"}};
    for (const auto& c : cases)
        EXPECT_EQ(hms(c.d), c.text) << c.d.count();
}

TEST(Fmt, MebibytesThenGibibytesFromAThousand) {
    constexpr qint64 MiB = 1048576;
    const struct {
        qint64 bytes;
        const char* number;
        const char* unit;
    } cases[] = {
        {0, "0,0", "МБ"},
        {MiB / 2, "0,5", "МБ"},
        {MiB * 9996 / 100, "100,0", "МБ"}, // still one decimal: below 100 before rounding
        {MiB * 100, "100", "МБ"},
        {MiB * 150, "150", "МБ"},
        {MiB * 1005 / 10, "100", "МБ"}, // an exact tie rounds to even, as printf does
        {MiB / 4, "0,2", "МБ"},
        {MiB * 3 / 4, "0,8", "МБ"},
        {MiB * 9996 / 10, "1000", "МБ"},
        {MiB * 1000, "0,98", "ГБ"},
        {MiB * 1024 * 5, "5,00", "ГБ"},
        {MiB * 1024 * 1536, "1536,00", "ГБ"},
        {1, "0,0", "МБ"},
    };
    for (const auto& c : cases) {
        const auto [number, unit] = fmt(c.bytes);
        EXPECT_EQ(number, c.number) << c.bytes;
        EXPECT_EQ(unit, QString::fromUtf8(c.unit)) << c.bytes;
    }
}

TEST(MaskEmailAddress, KeepsTwoCharactersOfTheLocalPartAndNeverSplitsOne) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {" User.Name@Mail.RU ", "us***@mail.ru"},
        {"ab@x.ru", "ab***@x.ru"},
        {"a@x.ru", "a@x.ru"}, // "@" at position 1: unchanged
        {"@x.ru", "@x.ru"},   // at position 0
        {"no-at-sign", "no-at-sign"},
        {"😀😀rest@x.ru", "😀😀***@x.ru"},            // two emoji are two characters, four UTF-16 units
        {"😀@x.ru", "😀@x.ru"},                     // one character before "@"
        {"👍🏽ok@x.ru", "👍🏽o***@x.ru"}, // an emoji with its skin tone is one character
        {"ПОЧТА@Яндекс.рф", "по***@яндекс.рф"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskEmailAddress(QString::fromUtf8(c.text)), QString::fromUtf8(c.masked))
            << c.text;
}
