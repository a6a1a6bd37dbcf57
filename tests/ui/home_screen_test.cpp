#include "support/image_compare.h"
#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/key_pane.h"
#include "ui/nav.h"
#include "ui/power_pane.h"
#include "ui/servers_pane.h"
#include "ui/settings_pane.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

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
