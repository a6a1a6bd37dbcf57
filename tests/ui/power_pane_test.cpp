/*
 * Tests for the power pane and its parts (ring, status pill, traffic counters, server tile and
 * shared second tick), run against a controller built by the UI fixture with fakes. Most tests
 * start the fixture, wrap the pane in the small Pane helper, and then move the controller between
 * statuses: connect, toggle, refresh with a throwing subscription, or a dying core. After each
 * change they check the labels, enabled state, visibility, pill text and colours. The ring-size
 * rule is checked both as a pure function and on a laid-out pane. The waves, the elapsed clock and
 * the rendered pixels are checked through accessors and grabbed images at several device pixel
 * ratios.
 */
#include "support/ui_fixture.h"
#include "ui/power_pane.h"
#include "ui/power_ring.h"
#include "ui/status_pill.h"
#include "ui/style/palette.h"
#include "ui/widgets/flag.h"
#include "ui/widgets/second_tick.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>
#include <cmath>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using uifixture::Fixture;

namespace {

// The power pane alone, with counters for the two navigation actions.
struct Pane {
    // The two navigation callbacks capture this and bump the counters. The counters are declared
    // before pane, so they are initialised before the pane exists and can call back. Showing the
    // pane and processing events applies the resize and layout before a test reads any geometry.
    explicit Pane(Fixture& f, int width = 560, int height = 660)
        : pane(
              f.controller.get(), [this] { ++openedServers; }, [this] { ++openedKey; }) {
        pane.resize(width, height);
        pane.show();
        QCoreApplication::processEvents();
    }
    int openedServers = 0;
    int openedKey = 0;
    PowerPane pane;
};

} // namespace

// Each expected size fits min(0.52 × height, width − 40, 320) with a floor of zero. For 1000×900
// the terms are 468, 960 and 320, so the cap wins. For 30×400 the width term is −10, which gives
// 0.
TEST(PowerRingSize, FollowsWidthHeightAndCap) {
    const struct {
        int width, height, ring;
    } cases[] = {
        {600, 400, 208},  // 0.52 x 400
        {248, 400, 208},  // W - 40 = 208 too
        {200, 400, 160},  // W - 40
        {1000, 900, 320}, // capped
        {30, 400, 0},     // no lower bound, never negative
    };
    for (const auto& c : cases)
        EXPECT_EQ(PowerPane::ringSizeFor(c.width, c.height), c.ring) << c.width << "x" << c.height;

    // The same rule must reach the laid-out widget: a 600×400 pane gives 0.52 × 400 = 208, and the
    // ring widget is square at that size.
    Fixture f;
    f.started();
    Pane p(f, 600, 400);
    EXPECT_EQ(p.pane.ring()->ringSize(), 208);
    EXPECT_EQ(p.pane.ring()->size(), QSize(208, 208));
}

TEST(PowerRingAction, DependsOnStatusAndSelection) {
    // off: the press toggles (the tunnel comes up).
    {
        // Off and connected both toggle the tunnel. The Return key counts as a press, just like a
        // click, and neither state calls either navigation callback.
        Fixture f;
        f.started();
        Pane p(f);
        EXPECT_EQ(p.pane.ring()->label(), QStringLiteral("ОТКЛЮЧЁН"));
        QTest::mouseClick(p.pane.ring(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return f.controller->state().status == VpnStatus::connected; }));
        EXPECT_EQ(p.pane.ring()->label(), QStringLiteral("ПОДКЛЮЧЁН"));
        // connected: the press toggles off.
        QTest::keyClick(p.pane.ring(), Qt::Key_Return);
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return f.controller->state().status == VpnStatus::off; }));
        EXPECT_EQ(p.openedServers + p.openedKey, 0);
    }
    // noKey: the ring and the pill lead to the key section.
    {
        Fixture f;
        // The latch holds the trial request, so the state stays without a key for the whole block.
        // The latch is opened at the end so the waiting request can finish.
        Latch hold;
        f.api.trialLatch = &hold;
        f.started(std::nullopt);
        Pane p(f);
        EXPECT_EQ(p.pane.ring()->label(), QStringLiteral("НЕТ КЛЮЧА"));
        QTest::mouseClick(p.pane.ring(), Qt::LeftButton);
        QTest::mouseClick(p.pane.pill(), Qt::LeftButton);
        // Two, because the ring click and the pill click each call the key callback once.
        EXPECT_EQ(p.openedKey, 2);
        EXPECT_EQ(p.pane.pill()->currentText(), QStringLiteral("Войдите в аккаунт"));
        hold.open();
    }
    // Servers listed but the selection resolves to nothing: open the servers, no tile.
    {
        Fixture f;
        // One endpoint is listed, but selected() resolves to nothing. A press then opens the
        // server list instead of connecting, and the tile has no choice to show.
        f.endpoints = {
            uifixture::endpoint(QStringLiteral("10.1.0.1"), 443, QString::fromUtf8("🇸🇬 Сингапур"))};
        f.started();
        ASSERT_FALSE(f.controller->state().servers.empty());
        ASSERT_FALSE(f.controller->selected());
        Pane p(f);
        QTest::mouseClick(p.pane.ring(), Qt::LeftButton);
        EXPECT_EQ(p.openedServers, 1);
        EXPECT_EQ(f.controller->state().status, VpnStatus::off);
        EXPECT_FALSE(p.pane.serverTile()->isVisibleTo(&p.pane));
    }
}

TEST(PowerRingAction, ConnectingAndNoServerToggleOff) {
    // reportStart = false keeps the fake core from reporting a start, so the status stays
    // connecting. Adding startError turns the same press into noServer. In both statuses the ring
    // stays enabled, and a second press must bring the status back to off.
    for (bool failStart : {false, true}) {
        Fixture f;
        f.runner.reportStart = false;
        if (failStart)
            f.runner.startError = "core did not start";
        f.started();
        Pane p(f);
        QTest::mouseClick(p.pane.ring(), Qt::LeftButton);
        f.settle();
        const VpnStatus expected = failStart ? VpnStatus::noServer : VpnStatus::connecting;
        ASSERT_EQ(f.controller->state().status, expected);
        EXPECT_EQ(p.pane.ring()->label(), failStart ? QStringLiteral("НЕТ СВЯЗИ С СЕРВЕРОМ")
                                                    : QStringLiteral("ПОДКЛЮЧЕНИЕ…"));
        EXPECT_TRUE(p.pane.ring()->isEnabled());
        QTest::mouseClick(p.pane.ring(), Qt::LeftButton);
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return f.controller->state().status == VpnStatus::off; }));
    }
}

TEST(PowerPaneExpired, DisabledRingRedPillNoErrorText) {
    // A subscription that throws expired makes refresh() set the expired status. The ring is then
    // disabled with an arrow cursor, and a press changes nothing and opens nothing. The error
    // label stays hidden because the ring and the red pill already carry the state.
    Fixture f;
    f.started();
    f.subscription = [](const QString&) -> SubscriptionInfo {
        throw SubscriptionException(SubscriptionError::expired);
    };
    runTask(f.controller->refresh());
    ASSERT_EQ(f.controller->state().status, VpnStatus::expired);
    Pane p(f);
    EXPECT_FALSE(p.pane.ring()->isEnabled());
    EXPECT_EQ(p.pane.ring()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(p.pane.ring()->label(), QStringLiteral("ПОДПИСКА ИСТЕКЛА"));
    EXPECT_EQ(p.pane.pill()->currentText(), QStringLiteral("Подписка закончилась"));
    EXPECT_EQ(p.pane.pill()->background(), palette::pillFailed);
    EXPECT_FALSE(p.pane.errorLabel()->isVisibleTo(&p.pane));
    QTest::mouseClick(p.pane.ring(), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.controller->state().status, VpnStatus::expired);
    EXPECT_EQ(p.openedKey + p.openedServers, 0);
}

TEST(PowerPaneError, ShownUnderThePillWhenNotExpired) {
    // A network failure leaves the status as it was but sets state().error. The label under the
    // pill shows that text, and its style sheet must carry the expected colour value.
    Fixture f;
    f.started();
    Pane p(f);
    EXPECT_FALSE(p.pane.errorLabel()->isVisibleTo(&p.pane));
    f.subscription = [](const QString&) -> SubscriptionInfo {
        throw SubscriptionException(SubscriptionError::network);
    };
    runTask(f.controller->refresh());
    ASSERT_EQ(f.controller->state().error, QStringLiteral("Нет интернета"));
    EXPECT_TRUE(p.pane.errorLabel()->isVisibleTo(&p.pane));
    EXPECT_EQ(p.pane.errorLabel()->text(), QStringLiteral("Нет интернета"));
    EXPECT_TRUE(p.pane.errorLabel()->styleSheet().contains(QStringLiteral("#fecaca")));
    // The server list is kept, so the ring still toggles.
    EXPECT_TRUE(p.pane.ring()->isEnabled());
}

TEST(PowerPaneTraffic, ShownWhileConnectedOrCountersAboveZero) {
    // Traffic is hidden while off with no bytes counted. The expected texts show binary units with
    // a decimal comma: 5 << 30 bytes is 5 × 1024³, shown as 5,00 in the large unit, and 150 << 20
    // bytes is shown as 150 in the small unit. Zero is shown as 0,0.
    Fixture f;
    f.started();
    Pane p(f);
    EXPECT_FALSE(p.pane.traffic()->isVisibleTo(&p.pane));
    f.connect();
    // Connected with rx = tx = 0: shown.
    EXPECT_TRUE(p.pane.traffic()->isVisibleTo(&p.pane));
    EXPECT_EQ(p.pane.traffic()->receivedText(), QStringLiteral("0,0 Получено, МБ"));
    f.traffic(5LL << 30, 150LL << 20);
    EXPECT_EQ(p.pane.traffic()->receivedText(), QStringLiteral("5,00 Получено, ГБ"));
    EXPECT_EQ(p.pane.traffic()->sentText(), QStringLiteral("150 Передано, МБ"));
    // Off with counters above zero: stays.
    runTask(f.controller->toggle());
    ASSERT_EQ(f.controller->state().status, VpnStatus::off);
    // The expectation is derived from the live counters, so it holds whether or not switching off
    // clears them.
    EXPECT_EQ(p.pane.traffic()->isVisibleTo(&p.pane),
              f.controller->state().rx > 0 || f.controller->state().tx > 0);
}

TEST(PowerPanePill, SaysTheInternetIsBlockedWhileThePolicyHoldsWithoutATunnel) {
    const QString blocked = QStringLiteral("Интернет заблокирован до подключения VPN");
    Fixture f;
    // With guardLeaks set, the fixture's leak guard holds its policy while connected. A core exit
    // then leaves the machine blocked with no tunnel, and the pill must say so in both its text
    // and its accessible name.
    f.guardLeaks = true;
    f.started();
    Pane p(f);
    f.connect();
    EXPECT_TRUE(p.pane.pill()->currentText().startsWith(QStringLiteral("VPN подключён")));
    // The core dies: the retry waits and the policy holds.
    f.runner.exitCore(1, QStringLiteral("panic"));
    f.settle();
    ASSERT_EQ(f.controller->state().status, VpnStatus::noServer);
    EXPECT_EQ(p.pane.pill()->currentText(), blocked);
    EXPECT_EQ(p.pane.pill()->accessibleName(), blocked);
    // Back up: the connected text again; switched off: the plain off text.
    f.advance(5s);
    ASSERT_EQ(f.controller->state().status, VpnStatus::connected);
    EXPECT_TRUE(p.pane.pill()->currentText().startsWith(QStringLiteral("VPN подключён")));
    runTask(f.controller->toggle());
    EXPECT_EQ(p.pane.pill()->currentText(), QStringLiteral("VPN отключён"));
}

TEST(PowerPanePill, NeverSaysBlockedWithoutAPolicy) {
    struct Case {
        const char* name;
        bool guarded;
        std::optional<QString> failure;
    };
    // Two ways to reach noServer without a held policy: no guard at all, or a guard whose install
    // fails with the given text. Neither may show the blocked message.
    for (const Case& c : {Case{"no guard", false, std::nullopt},
                          Case{"install failed", true, QStringLiteral("отказано")}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.guardLeaks = c.guarded;
        f.leakGuard.failure = c.failure;
        f.started();
        Pane p(f);
        f.connect();
        f.runner.exitCore(1, QStringLiteral("panic"));
        f.settle();
        ASSERT_EQ(f.controller->state().status, VpnStatus::noServer);
        EXPECT_NE(p.pane.pill()->currentText(),
                  QStringLiteral("Интернет заблокирован до подключения VPN"));
    }
}

TEST(PowerPaneServer, TileShowsChoiceAndOpensServers) {
    Fixture f;
    f.started();
    Pane p(f);
    // With nothing stored, the fallback choice ("auto") is selected, so the tile shows its title,
    // the bolt and the EU flag. Selecting a concrete id hides the bolt and shows that server's
    // flag, and a click on the tile opens the server list.
    ASSERT_TRUE(p.pane.serverTile()->isVisibleTo(&p.pane));
    EXPECT_EQ(p.pane.serverTitle()->text(), f.controller->selected()->title);
    EXPECT_TRUE(p.pane.serverBolt()->isVisibleTo(&p.pane)); // "auto" is automatic
    EXPECT_EQ(p.pane.serverFlag()->code(), QStringLiteral("EU"));
    runTask(f.controller->select(QStringLiteral("10.0.0.2:443")));
    EXPECT_FALSE(p.pane.serverBolt()->isVisibleTo(&p.pane));
    EXPECT_EQ(p.pane.serverFlag()->code(), QStringLiteral("NL"));
    QTest::mouseClick(p.pane.serverTile(), Qt::LeftButton);
    EXPECT_EQ(p.openedServers, 1);
}

TEST(PowerRingWaves, ThreeCyclesOnlyOnEnteringConnected) {
    Fixture f;
    f.started();
    Pane p(f);
    PowerRing* ring = p.pane.ring();
    EXPECT_FALSE(ring->wavesRunning());
    f.connect();
    ASSERT_TRUE(ring->wavesRunning());
    // Three loops of 3200 ms each, so the waves run for 9600 ms in total.
    EXPECT_EQ(ring->wavesAnimation()->loopCount(), 3);
    EXPECT_EQ(ring->wavesAnimation()->duration(), 3200);
    // A redraw while connected (traffic poll) does not restart the waves.
    ring->wavesAnimation()->setCurrentTime(5000);
    f.traffic(1 << 20, 1 << 20);
    EXPECT_EQ(ring->wavesAnimation()->currentTime(), 5000);
    // The animation ends by itself after the third cycle.
    ring->wavesAnimation()->setCurrentTime(3 * 3200);
    EXPECT_FALSE(ring->wavesRunning());
    // Leaving connected stops a running wave; entering again plays once more.
    runTask(f.controller->toggle());
    EXPECT_FALSE(ring->wavesRunning());
    f.connect();
    EXPECT_TRUE(ring->wavesRunning());
    runTask(f.controller->toggle());
    EXPECT_FALSE(ring->wavesRunning());
    // Stopping the waves also resets their progress, so nothing half-drawn remains once the ring
    // is off.
    EXPECT_EQ(ring->wavesProgress(), 0.0);
}

TEST(PowerRingWaves, EaseOutCurveAndPainterRepaintRule) {
    // easeOut maps 0 to 0 and 1 to 1. The other values show the curve runs ahead of linear early
    // on: 0.5 gives about 0.68, and 0.1 gives more than 0.1.
    EXPECT_DOUBLE_EQ(easeOut(0), 0);
    EXPECT_DOUBLE_EQ(easeOut(1), 1);
    // cubic-bezier(0, 0, 0.58, 1): fast start, slow end.
    EXPECT_NEAR(easeOut(0.5), 0.6846, 0.002);
    EXPECT_GT(easeOut(0.1), 0.1);
    // WavesPainter repaints only when a value differs: a progress of 0.5 against 0.4 repaints, and
    // identical values do not.
    EXPECT_TRUE(WavesPainter(0.5, 10, 20).shouldRepaint(WavesPainter(0.4, 10, 20)));
    EXPECT_FALSE(WavesPainter(0.5, 10, 20).shouldRepaint(WavesPainter(0.5, 10, 20)));
}

TEST(PowerRingClock, ElapsedTimeTicksEverySecondWhileConnected) {
    Fixture f;
    f.started();
    Pane p(f);
    EXPECT_FALSE(p.pane.ring()->ticking());
    f.connect();
    EXPECT_TRUE(p.pane.ring()->ticking());
    // 100 × 3600 + 5 = 360005 seconds. One sample shows 100:00:05, so the hours are neither
    // wrapped at 24 nor limited to two digits. The pill reads the same sample.
    f.time.setNow(f.time.now().addSecs(100 * 3600 + 5));
    p.pane.secondTick()->sample();
    EXPECT_EQ(p.pane.ring()->elapsedText(), QStringLiteral("100:00:05"));
    EXPECT_EQ(p.pane.pill()->currentText(), QStringLiteral("VPN подключён 100:00:05"));
    EXPECT_EQ(p.pane.pill()->background(), palette::pillConnected);
    // Switching off stops the tick and clears the elapsed text.
    runTask(f.controller->toggle());
    EXPECT_FALSE(p.pane.ring()->ticking());
    EXPECT_EQ(p.pane.ring()->elapsedText(), QString());
    EXPECT_EQ(p.pane.pill()->currentText(), QStringLiteral("VPN отключён"));
}

TEST(PowerRingClock, RingAndPillShowTheSameSecondFromOneTick) {
    // A clock that moves on between any two readings: widgets reading it each on their own
    // show different seconds; one sample per tick keeps them equal.
    QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0));
    const QDateTime start = now;
    // Each reading of this clock moves it on by 700 ms. If two widgets read it separately they
    // would show different seconds.
    SecondTick tick([&now] {
        now = now.addMSecs(700);
        return now;
    });
    QWidget host;
    PowerRing ring(&tick, &host);
    StatusPill pill(&tick, &host);
    // The ring and the pill share the tick, and giving either one a connected status with a start
    // time makes the tick run.
    ring.setInputs(VpnStatus::connected, start, [] {});
    pill.setInputs(VpnStatus::connected, start, {});
    EXPECT_TRUE(tick.running());
    QSignalSpy ticks(&tick, &SecondTick::ticked);
    for (int i = 0; i < 5; ++i) {
        // One sample per loop: both widgets format the same reading, so the pill text is the fixed
        // prefix followed by the ring's elapsed text.
        tick.sample();
        EXPECT_EQ(pill.currentText(), QStringLiteral("VPN подключён ") + ring.elapsedText());
    }
    EXPECT_EQ(ticks.count(), 5);
    // 00:00:04 means 4200 ms since start, which is six readings of 700 ms: the five samples plus
    // one more.
    EXPECT_EQ(ring.elapsedText(), QStringLiteral("00:00:04")); // 5 samples of 700 ms + 700
    // Leaving the connection stops the one timer for both.
    ring.setInputs(VpnStatus::off, std::nullopt, [] {});
    pill.setInputs(VpnStatus::off, std::nullopt, {});
    EXPECT_FALSE(tick.running());
    EXPECT_EQ(pill.currentText(), QStringLiteral("VPN отключён"));
}

TEST(PowerRingPixels, LabelKeepsAClearMarginInsideTheFace) {
    // Every status label, at ring sizes from the narrow window's to the largest and at the
    // usual scales: no ink of the label comes closer than 4 logical pixels to the face's edge.
    QDateTime now(QDate(2026, 3, 5), QTime(9, 0));
    SecondTick tick([&now] { return now; });
    const VpnStatus statuses[] = {VpnStatus::noKey,     VpnStatus::off,      VpnStatus::connecting,
                                  VpnStatus::connected, VpnStatus::noServer, VpnStatus::expired};
    // 3 ratios × 4 sizes × 6 statuses gives 72 renders, each in its own host widget.
    for (const double ratio : {1.0, 1.5, 2.0})
        for (const int size : {150, 208, 260, 320})
            for (const VpnStatus status : statuses) {
                QWidget host;
                PowerRing ring(&tick, &host);
                ring.setRingSize(size);
                ring.setInputs(status, std::nullopt, [] {});
                const QImage image = uifixture::grab(ring, ratio);
                // For example, size 208 at ratio 2 gives a radius of 124.8 px around the centre
                // (208, 208). The distance is measured from each pixel's centre, hence the + 0.5.
                const double r = 0.3 * size * ratio; // the face's radius in pixels
                const QPointF centre(size * ratio / 2, size * ratio / 2);
                // closest starts at the full radius, so a render with no label ink inside the face
                // passes.
                double closest = r;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor pixel = image.pixelColor(x, y);
                        const double d = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y());
                        // The label's grey-violet ink on the white face (the symbol is saturated
                        // violet, the face white).
                        if (d < r - 1 && pixel.saturation() < 70 && pixel.value() < 225)
                            closest = std::min(closest, r - d);
                    }
                // The margin is divided by the ratio, so the 4 px limit is in logical pixels at
                // every scale.
                EXPECT_GE(closest / ratio, 4.0)
                    << statusWords(status).toStdString() << " at " << size << " px, x" << ratio;
            }
}

TEST(PowerRingPixels, SymbolColourCarriesState) {
    // Disabled (expired) draws the symbol grey, off draws violet.
    Fixture f;
    f.started();
    Pane p(f, 600, 700);
    PowerRing* ring = p.pane.ring();
    // The waves are stopped so they cannot tint the pixels being sampled.
    ring->wavesAnimation()->stop();
    auto symbolPixel = [&] {
        QTest::qWait(350); // past the face's fade
        const QImage image = uifixture::grab(*ring);
        // A 600×700 pane gives min(364, 560, 320) = 320, so a is 320 and c is 192. The scan then
        // covers y from 64 to 159 at x = 160, from the top of the face down to just above its
        // centre.
        const int a = ring->ringSize();
        const double c = 0.6 * a;
        // The power symbol's stem crosses the face's vertical centre line above the centre:
        // take the most saturated pixel of that line.
        QColor best(Qt::white);
        for (int y = int(a / 2 - c / 2); y < a / 2; ++y) {
            const QColor colour = image.pixelColor(a / 2, y);
            if (colour.saturation() > best.saturation())
                best = colour;
        }
        return best;
    };
    const QColor off = symbolPixel();
    // Off: the strongest pixel's red and blue channels must each be within 12 of the given values.
    EXPECT_NEAR(off.red(), 0x8B, 12);
    EXPECT_NEAR(off.blue(), 0xF6, 12);

    f.subscription = [](const QString&) -> SubscriptionInfo {
        throw SubscriptionException(SubscriptionError::expired);
    };
    // Refreshing with an expired subscription disables the ring, and the same scan must then find
    // only a weakly saturated pixel.
    runTask(f.controller->refresh());
    const QColor disabled = symbolPixel();
    EXPECT_LT(disabled.saturation(), 60); // grey B8B3C7
}
