#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/icons.h"
#include "ui/logo.h"
#include "ui/style/palette.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/flag.h"
#include "ui/widgets/subscription_card.h"
#include "ui/widgets/ticking.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using uifixture::Fixture;

namespace {

QImage flagImage(const QString& code, int d = 64) {
    QImage image(d, d, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintFlag(p, QRectF(0, 0, d, d), code);
    return image;
}

bool near(QRgb actual, QRgb expected, int tolerance = 6) {
    return std::abs(qRed(actual) - qRed(expected)) <= tolerance &&
           std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
           std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
}

// The card alone in its 30-second holder.
struct Card {
    explicit Card(Fixture& f) : holder(SubscriptionCard::inTicking(f.controller.get())) {
        holder->resize(380, 300);
        holder->show();
        holder->refresh(); // an explicit show() overrides the holder's own visibility
        card = holder->findChild<SubscriptionCard*>();
        QCoreApplication::processEvents();
    }
    ~Card() { delete holder.data(); }
    QPointer<Ticking> holder;
    SubscriptionCard* card = nullptr;
};

} // namespace

TEST(Flags, DrawingsByExactCode) {
    const struct {
        const char* code;
        FlagDrawing drawing;
        QPointF probe; // a point in the 64 x 64 square
        QRgb colour;
    } cases[] = {
        {"NL", FlagDrawing::stripes, {32, 12}, palette::flagNlRed},
        {"NL", FlagDrawing::stripes, {32, 32}, palette::white},
        {"NL", FlagDrawing::stripes, {32, 52}, palette::flagNlBlue},
        {"DE", FlagDrawing::stripes, {32, 12}, palette::flagDeBlack},
        {"DE", FlagDrawing::stripes, {32, 32}, palette::flagDeRed},
        {"RU", FlagDrawing::stripes, {32, 32}, palette::flagRuBlue},
        {"FI", FlagDrawing::nordicCross, {24, 12}, palette::flagFiBlue},
        {"FI", FlagDrawing::nordicCross, {48, 12}, palette::white},
        {"SE", FlagDrawing::nordicCross, {48, 32}, palette::flagSeYellow},
        {"SE", FlagDrawing::nordicCross, {48, 12}, palette::flagSeBlue},
        {"EU", FlagDrawing::euStars, {32, 32}, palette::flagEuBlue},
        {"EU", FlagDrawing::euStars, {32 + 0.3 * 64, 32}, palette::flagEuStar}, // star at θ = 0
        {"se", FlagDrawing::globe, {32, 8}, palette::flagGlobe},
        {"GB", FlagDrawing::globe, {32, 8}, palette::flagGlobe},
        {"", FlagDrawing::globe, {32, 8}, palette::flagGlobe},
    };
    for (const auto& c : cases) {
        const QString code = QString::fromLatin1(c.code);
        EXPECT_EQ(flagDrawing(code), c.drawing) << c.code;
        const QRgb pixel = flagImage(code).pixel(c.probe.toPoint());
        EXPECT_TRUE(near(pixel, c.colour)) << c.code << " at " << c.probe.x() << "," << c.probe.y()
                                           << ": " << QColor(pixel).name().toStdString();
    }
    // The globe is white on violet.
    const QImage globe = flagImage(QStringLiteral("XX"));
    EXPECT_TRUE(near(globe.pixel(32, 32), palette::white, 40));
}

TEST(QuickTariffChips, LabelsAndPrices) {
    const struct {
        int days;
        qint64 kopeks;
        const char* label;
        const char* price;
    } cases[] = {
        {30, 29000, "1 мес", "290 ₽"},     {90, 75000, "3 мес", "750 ₽"},
        {360, 149000, "12 мес", "1490 ₽"}, {365, 149000, "12 мес", "1490 ₽"},
        {45, 39900, "45 дн.", "399 ₽"},    {30, 29950, "1 мес", "299 ₽"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quickTariffLabel(c.days), QString::fromUtf8(c.label)) << c.days;
        EXPECT_EQ(quickTariffPrice(c.kopeks), QString::fromUtf8(c.price)) << c.kopeks;
    }
}

TEST(QuickTariffChips, DefaultsUntilAnswerThenAnswerAndChipOpensDialog) {
    Fixture f;
    f.expireAt = f.time.now().addDays(3);
    Latch hold;
    f.api.tariffsLatch = &hold;
    f.api.onTariffs = [] {
        return std::vector<Tariff>{{360, 150000}, {7, 9900}, {90, 76050}, {30, 30000}};
    };
    f.started();
    Card c(f);
    QuickTariffs* row = c.card->quickTariffs();
    ASSERT_TRUE(row->isVisibleTo(c.holder));
    ASSERT_EQ(row->chips().size(), 3u);
    EXPECT_EQ(row->chips()[1]->label(), QStringLiteral("3 мес"));
    EXPECT_EQ(row->chips()[1]->price(), QStringLiteral("750 ₽"));
    hold.open();
    // The controller's answer, in its order (30, 90, 360), kopeks dropped.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return row->chips()[1]->price() == QStringLiteral("760 ₽"); }));
    EXPECT_EQ(row->chips()[0]->price(), QStringLiteral("300 ₽"));
    EXPECT_EQ(row->chips()[2]->label(), QStringLiteral("12 мес"));
    EXPECT_EQ(row->chips()[2]->price(), QStringLiteral("1500 ₽"));
    // Equal widths.
    EXPECT_EQ(row->chips()[0]->width(), row->chips()[2]->width());

    uifixture::TariffRecorder tariffs;
    QTest::mouseClick(row->chips()[1], Qt::LeftButton);
    row->chips()[2]->setFocus();
    QTest::keyClick(row->chips()[2], Qt::Key_Space);
    ASSERT_EQ(tariffs.days.size(), 2u);
    EXPECT_EQ(tariffs.days[0], 90);
    EXPECT_EQ(tariffs.days[1], 360);
    QTest::mouseClick(c.card->renewButton(), Qt::LeftButton);
    ASSERT_EQ(tariffs.days.size(), 3u);
    EXPECT_EQ(tariffs.days[2], std::nullopt);
}

TEST(QuickTariffChips, CardDestroyedWhileTariffsLoad) {
    Fixture f;
    f.expireAt = f.time.now().addDays(3);
    Latch hold;
    f.api.tariffsLatch = &hold;
    f.started();
    {
        Card c(f);
        ASSERT_TRUE(c.card->quickTariffs()->isVisibleTo(c.holder));
        ASSERT_EQ(f.api.tariffCalls, 1);
    }
    // The answer arrives after the card is gone: nothing touches the dead widgets.
    hold.open();
    f.settle();
    Card again(f);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return again.card->quickTariffs()->chips()[0]->days() == 30; }));
    EXPECT_EQ(f.api.tariffCalls, 1); // the controller's cached answer
}

TEST(SubscriptionCardRenew, ExactlySevenDaysHasNoButtonUntilTheNextTick) {
    Fixture f;
    f.expireAt = f.time.now().addDays(7);
    f.started();
    Card c(f);
    ASSERT_TRUE(c.holder->isVisible());
    EXPECT_FALSE(c.card->renewButton()->isVisibleTo(c.holder));
    EXPECT_EQ(c.card->subtitle(), QStringLiteral("Осталось 7 дней"));
    EXPECT_EQ(c.card->title(), QStringLiteral("Подписка до 12 марта"));
    EXPECT_FALSE(c.card->urgent());
    // 30 seconds later the holder's tick redraws: less than 7 days remain.
    EXPECT_EQ(c.holder->timer()->interval(), 30000);
    EXPECT_TRUE(c.holder->timer()->isActive());
    f.time.setNow(f.time.now().addSecs(30));
    c.holder->timer()->setInterval(5); // the tick itself, without waiting 30 s
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return c.card->renewButton()->isVisibleTo(c.holder); }, 2s));
    EXPECT_EQ(c.card->renewButton()->text(), QStringLiteral("Продлить"));
    EXPECT_EQ(c.card->subtitle(), QStringLiteral("Осталось 6 дней"));
}

TEST(SubscriptionCardRenew, TitlesSubtitlesAndUrgency) {
    struct Case {
        const char* name;
        bool trial;
        qint64 secondsLeft;
        bool expiredStatus;
        const char* title;
        const char* subtitle;
        bool urgent;
        bool renew;
    };
    const Case cases[] = {
        {"paid 20 days", false, 20 * 86400, false, "Подписка до 25 марта", "Осталось 20 дней",
         false, false},
        {"paid 10 hours", false, 10 * 3600, false, "Подписка до 5 марта, 19:00",
         "Осталось 10 часов", true, true},
        {"paid ended", false, -60, false, "Подписка закончилась",
         "Продлите, чтобы VPN снова заработал", true, true},
        {"trial 20 hours", true, 20 * 3600, false, "Тестового периода осталось 20 часов",
         "До 6 марта, 05:00", true, true},
        {"trial ended", true, -5, false, "Тестовый период закончился",
         "Оформите подписку, чтобы VPN работал дальше", true, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.trial = c.trial;
        f.expireAt = f.time.now().addSecs(c.secondsLeft);
        f.started();
        Card card(f);
        EXPECT_EQ(card.card->title(), QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(card.card->subtitle(), QString::fromUtf8(c.subtitle)) << c.name;
        EXPECT_EQ(card.card->urgent(), c.urgent) << c.name;
        EXPECT_EQ(card.card->renewButton()->isVisibleTo(card.holder), c.renew) << c.name;
    }
}

TEST(SubscriptionCardRenew, NoExpiryTakesNoSpace) {
    Fixture f;
    f.expireAt.reset();
    f.started();
    Card c(f);
    EXPECT_FALSE(c.holder->isVisible());
}

TEST(LightButtons, WithoutActionDisabledAndPaler) {
    LightButton enabled(QStringLiteral("Продлить"), [] {});
    LightButton disabled(QStringLiteral("Продлить"));
    for (LightButton* b : {&enabled, &disabled})
        b->resize(160, 40);
    EXPECT_TRUE(enabled.isEnabled());
    EXPECT_FALSE(disabled.isEnabled());
    EXPECT_EQ(enabled.accessibleName(), QStringLiteral("Продлить"));
    const QImage on = uifixture::grab(enabled);
    const QImage off = uifixture::grab(disabled);
    EXPECT_EQ(qAlpha(on.pixel(10, 20)), 255);
    EXPECT_NEAR(qAlpha(off.pixel(10, 20)), 138, 2);
    int presses = 0;
    LightButton counted(QStringLiteral("Ок"), [&presses] { ++presses; });
    counted.show();
    QTest::keyClick(&counted, Qt::Key_Return);
    QTest::keyClick(&counted, Qt::Key_Space);
    QTest::qWait(200); // animateClick of Return completes
    EXPECT_EQ(presses, 2);
}

TEST(Icons, EveryIconDrawsAtEveryScale) {
    for (int i = 0; i <= static_cast<int>(Icon::check); ++i) {
        for (double scale : {1.0, 1.5, 2.0}) {
            const QIcon icon = makeIcon(static_cast<Icon>(i), Qt::white);
            const QPixmap pixmap = icon.pixmap(QSize(24, 24), scale);
            EXPECT_EQ(pixmap.width(), qRound(24 * scale)) << i;
            const QImage image = pixmap.toImage();
            int inked = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    inked += qAlpha(image.pixel(x, y)) > 128;
            EXPECT_GT(inked, 10 * scale * scale) << "icon " << i << " at " << scale;
        }
    }
}

TEST(Logo, VioletHeadOnTransparentBackground) {
    const QImage logo = drawLogo(512);
    EXPECT_EQ(logo.size(), QSize(512, 512));
    EXPECT_EQ(qAlpha(logo.pixel(4, 4)), 0);
    EXPECT_EQ(qAlpha(logo.pixel(508, 508)), 0);
    const QColor body = logo.pixelColor(200, 160);
    EXPECT_EQ(body.alpha(), 255);
    EXPECT_GT(body.blue(), body.green() + 60); // violet
}
