#include "support/display_compare.h"
#include "support/image_compare.h"
#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/key_pane.h"
#include "ui/nav.h"
#include "ui/notice_bar.h"
#include "ui/power_pane.h"
#include "ui/power_ring.h"
#include "ui/server_list.h"
#include "ui/servers_pane.h"
#include "ui/settings_cards.h"
#include "ui/settings_pane.h"
#include "ui/status_pill.h"
#include "ui/style/metrics.h"
#include "ui/widgets/reading_order.h"
#include "ui/widgets/second_tick.h"
#include "ui/widgets/subscription_card.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using uifixture::Fixture;

namespace {

// A home screen over a started controller, shown at a given size.
struct Screen {
    explicit Screen(Fixture& f, int width = 1040, int height = 660) : home(f.controller.get()) {
        home.resize(width, height);
        home.show();
        QCoreApplication::processEvents();
    }
    HomeScreen home;
};

} // namespace

TEST(HomeLayout, SwitchesAt760AndKeepsHomeSection) {
    Fixture f;
    f.started();
    Screen s(f, 759);
    EXPECT_FALSE(s.home.isWide());
    s.home._go(Section::home);
    // Narrow: the power pane fills the content, the bottom bar shows index 0.
    EXPECT_TRUE(s.home.powerPane()->isVisible());
    EXPECT_FALSE(s.home.serversPane()->isVisible());
    EXPECT_TRUE(s.home.navBar()->isVisible());
    EXPECT_EQ(s.home.navBar()->current(), 0);
    EXPECT_FALSE(s.home.rail()->isVisible());

    s.home.resize(760, 660);
    QCoreApplication::processEvents();
    EXPECT_TRUE(s.home.isWide());
    EXPECT_EQ(s.home.section(), Section::home);
    // Wide: home counts as servers in the rail and the side panel; the power pane stays.
    EXPECT_TRUE(s.home.rail()->isVisible());
    EXPECT_EQ(s.home.rail()->current(), 0);
    EXPECT_TRUE(s.home.serversPane()->isVisible());
    EXPECT_EQ(s.home.serversPane()->width(), 400 - 8);
    EXPECT_TRUE(s.home.powerPane()->isVisible());
    EXPECT_EQ(s.home.powerPane()->geometry().left(), 76 + 400);
    EXPECT_FALSE(s.home.navBar()->isVisible());

    s.home.resize(759, 660);
    QCoreApplication::processEvents();
    EXPECT_TRUE(s.home.powerPane()->isVisible());
    EXPECT_FALSE(s.home.serversPane()->isVisible());
}

TEST(HomeLayout, BottomBarIndexFollowsSectionOrder) {
    Fixture f;
    f.started();
    Screen s(f, 700);
    const struct {
        Section section;
        int index;
    } cases[] = {
        {Section::home, 0}, {Section::servers, 1}, {Section::key, 2}, {Section::settings, 3}};
    for (const auto& c : cases) {
        s.home._go(c.section);
        EXPECT_EQ(s.home.navBar()->current(), c.index);
        EXPECT_TRUE(s.home._pane(c.section) == s.home.serversPane() || c.section != Section::home);
    }
    // Choosing destination i goes to the i-th section.
    QTest::mouseClick(s.home.navBar()->item(2), Qt::LeftButton);
    EXPECT_EQ(s.home.section(), Section::key);
    EXPECT_TRUE(s.home.keyPane()->isVisible());
    QTest::mouseClick(s.home.navBar()->item(0), Qt::LeftButton);
    EXPECT_EQ(s.home.section(), Section::home);
    EXPECT_TRUE(s.home.powerPane()->isVisible());
}

TEST(HomeLayout, RailItemsHaveTooltipsAndReactToKeys) {
    Fixture f;
    f.started();
    Screen s(f);
    EXPECT_EQ(s.home.rail()->item(0)->toolTip(), QStringLiteral("Серверы"));
    EXPECT_EQ(s.home.rail()->item(1)->toolTip(), QStringLiteral("Ключ доступа"));
    EXPECT_EQ(s.home.rail()->item(2)->toolTip(), QStringLiteral("Настройки"));
    s.home.rail()->item(2)->setFocus();
    QTest::keyClick(s.home.rail()->item(2), Qt::Key_Space);
    EXPECT_EQ(s.home.section(), Section::settings);
    EXPECT_TRUE(s.home.settingsPane()->isVisible());
    EXPECT_EQ(s.home.rail()->current(), 2);
    QTest::keyClick(s.home.rail()->item(1), Qt::Key_Return);
    EXPECT_EQ(s.home.section(), Section::key);
}

// The first paint draws the background and the ring's layers straight onto the window; later
// paints copy the kept layers. Both pictures are the same.
TEST(HomeLayout, FirstPaintLooksLikeTheLaterOnes) {
    Fixture f;
    f.started();
    HomeScreen home(f.controller.get());
    home.resize(1040, 660);
    const QImage first = home.grab().toImage();
    const QImage second = home.grab().toImage();
    ASSERT_EQ(first.size(), second.size());
    const int largest = testsupport::largestChannelDifference(first, second);
    // Rounding of premultiplied colours through a kept translucent layer; a layer drawn in the
    // wrong place or unclipped differs by far more.
    EXPECT_LE(largest, 4);
}

TEST(HomeSections, StartsOnKeyWithoutKeyAndOnServersWithOne) {
    Fixture withKey;
    withKey.started();
    Screen a(withKey);
    EXPECT_EQ(a.home.section(), Section::servers);

    Fixture noKey;
    Latch hold; // the trial stays in flight
    noKey.api.trialLatch = &hold;
    noKey.started(std::nullopt);
    Screen b(noKey);
    EXPECT_EQ(b.home.section(), Section::key);
    hold.open();
}

// The first frame shows only the power and servers panes: the key and settings panes are
// built on their first visit, once, and kept.
TEST(HomeSections, KeyAndSettingsPanesAreBuiltOnTheirFirstVisitOnly) {
    for (const int width : {1040, 700}) {
        SCOPED_TRACE(width);
        Fixture f;
        f.started();
        Screen s(f, width);
        EXPECT_EQ(s.home.findChildren<KeyPane*>().size(), 0);
        EXPECT_EQ(s.home.findChildren<SettingsPane*>().size(), 0);

        s.home._go(Section::settings);
        ASSERT_EQ(s.home.findChildren<SettingsPane*>().size(), 1);
        QWidget* settings = s.home.findChild<SettingsPane*>();
        EXPECT_TRUE(settings->isVisible());
        EXPECT_EQ(s.home.findChildren<KeyPane*>().size(), 0);

        s.home._go(Section::key);
        ASSERT_EQ(s.home.findChildren<KeyPane*>().size(), 1);
        EXPECT_TRUE(s.home.findChild<KeyPane*>()->isVisible());
        EXPECT_FALSE(settings->isVisible());

        s.home._go(Section::settings);
        EXPECT_EQ(s.home.findChildren<SettingsPane*>().size(), 1);
        EXPECT_EQ(s.home.settingsPane(), settings);
        EXPECT_TRUE(settings->isVisible());
        EXPECT_FALSE(s.home.findChild<KeyPane*>()->isVisible());
    }
}

TEST(HomeSections, AnonymousFirstKeyMovesToServersOnce) {
    Fixture f;
    Latch hold;
    f.api.trialLatch = &hold;
    f.started(std::nullopt);
    Screen s(f);
    ASSERT_EQ(s.home.section(), Section::key);
    // A notification without a key sets _hadKey = false.
    runTask(f.controller->setAutoUpdate(false));
    QSignalSpy moved(&s.home, &HomeScreen::sectionChanged);
    hold.open();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return f.controller->state().maskedKey.has_value(); }));
    ASSERT_TRUE(f.controller->state().anon);
    EXPECT_EQ(s.home.section(), Section::servers);
    EXPECT_EQ(moved.count(), 1);

    // Going back to the key section while the key stays: no second move.
    s.home._go(Section::key);
    runTask(f.controller->refresh());
    EXPECT_EQ(s.home.section(), Section::key);

    // After a logout, the next anonymous key switches again.
    runTask(f.controller->removeKey());
    ASSERT_FALSE(f.controller->state().maskedKey);
    runTask(f.controller->setKey(QStringLiteral("trialkey77"), true));
    EXPECT_EQ(s.home.section(), Section::servers);
}

TEST(HomeSections, EmailKeyLeavesKeyPaneInPlace) {
    Fixture f;
    Latch hold;
    f.api.trialLatch = &hold;
    f.started(std::nullopt);
    Screen s(f);
    runTask(f.controller->setAutoUpdate(false)); // first notification: no key
    runTask(f.controller->setKey(QStringLiteral("mailkey123"), false,
                                 QStringLiteral("user@example.com")));
    ASSERT_TRUE(f.controller->state().maskedKey);
    EXPECT_EQ(s.home.section(), Section::key);
    hold.open();
}

TEST(HomeSections, FirstNotificationWithAnonymousKeyStaysOnKey) {
    Fixture f;
    Latch hold;
    f.api.trialLatch = &hold;
    f.started(std::nullopt);
    Screen s(f);
    ASSERT_EQ(s.home.section(), Section::key);
    // The screen's first notification already carries the anonymous key.
    hold.open();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return f.controller->state().maskedKey.has_value(); }));
    EXPECT_EQ(s.home.section(), Section::key);
}

TEST(HomeScreen, TariffsEntryIsReplaceableAndRecordsDays) {
    Fixture f;
    f.started();
    uifixture::TariffRecorder recorder;
    runTask(showTariffs(nullptr, f.controller.get(), 90));
    runTask(showTariffs(nullptr, f.controller.get()));
    ASSERT_EQ(recorder.days.size(), 2u);
    EXPECT_EQ(recorder.days[0], 90);
    EXPECT_EQ(recorder.days[1], std::nullopt);
}

// What the window's backing store holds after partial repaints (the offscreen platform keeps
// one, as a display does) against a fresh rendering: a pane that claims to paint opaquely while
// it leaves its background to the window keeps the previous pane's pixels on the screen.
TEST(HomeRepaint, EveryPaneRepaintsWhatLiesBehindIt) {
    Fixture f;
    f.endpoints = uifixture::manyServers(30);
    f.started();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* home = new HomeScreen(f.controller.get());
    layout->addWidget(home);
    window.resize(1040, 660);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto expectStoreMatchesFresh = [&](const char* step) {
        QTest::qWait(250); // past the rail's slide and the fades
        const QImage stored = window.screen()
                                  ->grabWindow(window.winId())
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        const QImage fresh = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const testsupport::DisplayDifference d = testsupport::compareDisplay(stored, fresh);
        EXPECT_EQ(d.pixels, 0) << step << ": stale "
                               << testsupport::describe(d.bounds).toStdString();
    };
    const Section order[] = {Section::servers,  Section::settings, Section::key,
                             Section::settings, Section::servers,  Section::settings};
    for (Section section : order) {
        home->_go(section);
        expectStoreMatchesFresh("section change");
    }
    auto* settings = qobject_cast<SettingsPane*>(home->settingsPane());
    QScrollBar* bar = settings->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    expectStoreMatchesFresh("settings scrolled");
    window.resize(700, 600);
    expectStoreMatchesFresh("narrow settings");
    bar->setValue(0);
    expectStoreMatchesFresh("narrow settings scrolled back");
}

namespace {

// A home screen in a window of its own, active, so the keyboard's focus is real.
struct ActiveScreen {
    ActiveScreen(Fixture& f, int width, int height = 660) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        home = new HomeScreen(f.controller.get());
        layout->addWidget(home);
        window.resize(width, height);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    QRect boxOf(QWidget* w) const { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); }
    QWidget window;
    HomeScreen* home;
};

} // namespace

// Tab visits the rail, then the side panel top to bottom, then the power pane (wide), or the
// pane then the bottom bar (narrow); each stop in reading order, and every stop shows a mark.
TEST(HomeKeyboard, TabFollowsReadingOrderAndEveryStopShowsItsMark) {
    const struct {
        int width;
        Section section;
    } cases[] = {{1040, Section::servers}, {1040, Section::settings}, {1040, Section::key},
                 {700, Section::home},     {700, Section::servers},   {700, Section::settings}};
    for (const auto& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("%1 px, section %2").arg(c.width).arg(int(c.section)).toStdString());
        Fixture f;
        f.expireAt = f.time.now().addDays(2); // "Продлить" and the quick tariffs show
        f.started();
        ActiveScreen s(f, c.width);
        s.home->_go(c.section);
        f.settle();
        const QList<QWidget*> stops = s.home->focusStops();
        ASSERT_GE(stops.size(), 4);

        // Region of each stop: rail 0, side panel 1, power pane 2 (wide); pane 1, bar 3 (narrow).
        auto region = [&](QWidget* w) {
            if (s.home->isWide()) {
                const int x = s.boxOf(w).center().x();
                return x < metrics::railWidth ? 0 : x < metrics::railWidth + 400 ? 1 : 2;
            }
            return s.home->navBar()->isAncestorOf(w) ? 3 : 1;
        };
        for (qsizetype i = 1; i < stops.size(); ++i) {
            const QRect a = s.boxOf(stops[i - 1]);
            const QRect b = s.boxOf(stops[i]);
            const int ra = region(stops[i - 1]);
            const int rb = region(stops[i]);
            ASSERT_LE(ra, rb) << i;
            if (ra != rb || ra == 0)
                continue;
            // Within a region: never back up the page; on one line, left to right.
            const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
            if (2 * overlap >= std::min(a.height(), b.height()))
                EXPECT_GT(b.left(), a.left()) << stops[i]->metaObject()->className();
            else
                EXPECT_GT(b.top(), a.top()) << stops[i]->metaObject()->className();
        }

        // The Tab key walks exactly this order, and wraps.
        stops.first()->setFocus(Qt::TabFocusReason);
        for (qsizetype i = 1; i <= stops.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), stops[i % stops.size()])
                << i << " " << stops[i % stops.size()]->metaObject()->className();
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), stops.last());

        // A visible mark: the stop's pixels change when it takes the focus by the keyboard.
        for (QWidget* stop : stops) {
            stop->setFocus(Qt::TabFocusReason);
            moveFocusAlong({stop}, true); // scrolls it into view like Tab
            QTest::qWait(20);
            const QRect box = s.boxOf(stop).adjusted(-3, -3, 3, 3).intersected(s.window.rect());
            const QImage focused = s.window.grab(box).toImage();
            s.window.setFocus(Qt::OtherFocusReason);
            QTest::qWait(20);
            const QImage plain = s.window.grab(box).toImage();
            EXPECT_GT(testsupport::largestChannelDifference(focused, plain), 40)
                << "no focus mark on " << stop->metaObject()->className() << " "
                << stop->accessibleName().toStdString();
        }
    }
}

TEST(HomeKeyboard, EscapeLeavesTheLogsPage) {
    Fixture f;
    f.started();
    ActiveScreen s(f, 1040);
    s.home->_go(Section::settings);
    auto* settings = qobject_cast<SettingsPane*>(s.home->settingsPane());
    settings->openLogs();
    ASSERT_TRUE(s.home->page());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTest::qWait(10);
    EXPECT_FALSE(s.home->page());
}

// What a screen reader gets through Qt's accessibility interfaces: a name and a value for the
// widgets drawn by our own code, and each server row's title and latency.
TEST(HomeAccessibility, CustomWidgetsAndServerRowsHaveNamesAndValues) {
    Fixture f;
    f.expireAt = f.time.now().addDays(2);
    f.started();
    ActiveScreen s(f, 1040);
    runTask(f.controller->pingAll());
    f.settle();
    auto read = [](QObject* o, QAccessible::Text t) {
        QAccessibleInterface* i = QAccessible::queryAccessibleInterface(o);
        return i ? i->text(t) : QStringLiteral("<none>");
    };
    PowerPane* power = s.home->powerPane();
    EXPECT_EQ(read(power->ring(), QAccessible::Name), QStringLiteral("VPN"));
    EXPECT_EQ(read(power->ring(), QAccessible::Value), QStringLiteral("ОТКЛЮЧЁН"));
    QAccessibleInterface* ring = QAccessible::queryAccessibleInterface(power->ring());
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->role(), QAccessible::Button);
    ASSERT_TRUE(ring->actionInterface());
    EXPECT_TRUE(
        ring->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    EXPECT_EQ(read(power->pill(), QAccessible::Name), QStringLiteral("Состояние VPN"));
    EXPECT_EQ(read(power->pill(), QAccessible::Value), QStringLiteral("VPN отключён"));
    EXPECT_EQ(read(power->serverTile(), QAccessible::Name), QStringLiteral("Сервер"));
    EXPECT_EQ(read(power->serverTile(), QAccessible::Value),
              f.controller->state().selected()->title);

    // The subscription card and its quick tariffs.
    auto* card = s.home->serversPane()->findChild<SubscriptionCard*>();
    ASSERT_TRUE(card);
    EXPECT_EQ(read(card, QAccessible::Name), QStringLiteral("Подписка"));
    EXPECT_TRUE(read(card, QAccessible::Value).startsWith(QStringLiteral("Подписка до ")));
    const std::vector<TariffChip*> chips = card->quickTariffs()->chips();
    ASSERT_FALSE(chips.empty());
    EXPECT_EQ(read(chips[0], QAccessible::Name), QStringLiteral("1 мес"));
    EXPECT_EQ(read(chips[0], QAccessible::Value), QStringLiteral("290 ₽"));

    // Rows: title and latency.
    QAccessibleInterface* list =
        QAccessible::queryAccessibleInterface(s.home->serversPane()->list());
    ASSERT_TRUE(list);
    ServerListModel* model = s.home->serversPane()->model();
    ASSERT_GE(list->childCount(), model->rowCount());
    bool sawLatency = false;
    for (int row = 0; row < model->rowCount(); ++row) {
        QAccessibleInterface* cell = list->child(row);
        ASSERT_TRUE(cell);
        const QString name = cell->text(QAccessible::Name);
        EXPECT_TRUE(name.startsWith(model->choice(row).title)) << name.toStdString();
        if (const std::optional<int> ms = model->latency(row)) {
            EXPECT_TRUE(name.contains(QString::number(*ms) + QStringLiteral(" мс")))
                << name.toStdString();
            sawLatency = true;
        }
    }
    EXPECT_TRUE(sawLatency);

    // Connected: the ring and the pill say the same time, and the switches their position.
    f.connect();
    f.advance(31s);
    power->secondTick()->sample();
    const QString ringValue = read(power->ring(), QAccessible::Value);
    EXPECT_TRUE(ringValue.startsWith(QStringLiteral("ПОДКЛЮЧЁН 00:00:3")))
        << ringValue.toStdString();
    EXPECT_EQ(read(power->pill(), QAccessible::Value),
              QStringLiteral("VPN подключён ") + ringValue.mid(ringValue.indexOf(' ') + 1));
    s.home->_go(Section::settings);
    auto* settings = qobject_cast<SettingsPane*>(s.home->settingsPane());
    Toggle* autostart = settings->autostartCard()->toggle();
    EXPECT_EQ(read(autostart, QAccessible::Value), QStringLiteral("выключено"));
    QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(autostart);
    EXPECT_TRUE(toggle->state().checkable);
    EXPECT_FALSE(toggle->state().checked);
}

// Notices go where nothing changes at the same moment: never over the ring, the status pill or
// the error line.
TEST(HomeNotices, NoticesCoverNeitherThePillNorTheErrorLine) {
    for (const int width : {1040, 700}) {
        SCOPED_TRACE(width);
        Fixture f;
        f.started();
        ActiveScreen s(f, width);
        s.home->_go(Section::home);
        f.settle();
        NoticeBar* bar = NoticeBar::show(
            &s.window, QStringLiteral("Вы вошли в аккаунт someone@example.com. Подписка "
                                      "действует до 10 января 2028. VPN отключён."));
        ASSERT_TRUE(bar);
        PowerPane* power = s.home->powerPane();
        power->errorLabel()->setText(QStringLiteral("Нет связи с сервером"));
        power->errorLabel()->show();
        f.settle();
        for (QWidget* w :
             {static_cast<QWidget*>(power->ring()), static_cast<QWidget*>(power->pill()),
              static_cast<QWidget*>(power->errorLabel())})
            EXPECT_FALSE(bar->geometry().intersects(s.boxOf(w))) << w->metaObject()->className();
        // It follows the layout when the window crosses the switch.
        s.window.resize(width == 1040 ? 700 : 1040, 660);
        f.settle();
        for (QWidget* w :
             {static_cast<QWidget*>(power->pill()), static_cast<QWidget*>(power->errorLabel())})
            if (w->isVisible())
                EXPECT_FALSE(bar->geometry().intersects(s.boxOf(w)));
    }
}
