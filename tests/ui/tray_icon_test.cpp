// The tray icon's menu and clicks, over a controller on fakes. The offscreen platform shows no
// tray, but the icon, its menu and its signals are real.
#include "app/tray_icon.h"
#include "support/ui_fixture.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

using uifixture::Fixture;

namespace {

struct Tray {
    explicit Tray(Fixture& f)
        : tray(
              f.controller.get(), [this] { ++activations; }, [this] { ++quits; }) {
        icon = tray.findChild<QSystemTrayIcon*>();
        actions = icon->contextMenu()->actions();
    }
    QAction* toggle() const { return actions.at(0); }
    QAction* exit() const { return actions.at(2); }

    int activations = 0;
    int quits = 0;
    TrayIcon tray;
    QSystemTrayIcon* icon = nullptr;
    QList<QAction*> actions;
};

} // namespace

TEST(TrayIconMenu, FollowsTheStateAndSwitchesTheVpn) {
    Fixture f;
    Latch trial; // the first start's trial day stays on its way: no key, nothing to switch on
    f.api.trialLatch = &trial;
    f.started(std::nullopt);
    Tray t(f);
    ASSERT_EQ(t.actions.size(), 3);
    EXPECT_TRUE(t.actions.at(1)->isSeparator());
    EXPECT_EQ(t.exit()->text(), QStringLiteral("Выход"));
    EXPECT_EQ(t.toggle()->text(), QStringLiteral("Подключить"));
    EXPECT_FALSE(t.toggle()->isEnabled());
    EXPECT_EQ(t.icon->toolTip(), QStringLiteral("Q-VPN — НЕТ КЛЮЧА"));

    trial.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.toggle()->isEnabled(); }));
    EXPECT_EQ(t.icon->toolTip(), QStringLiteral("Q-VPN — ОТКЛЮЧЁН"));

    t.toggle()->trigger();
    ASSERT_TRUE(testsupport::waitUntil([&] { return f.controller->wantConnected(); }));
    EXPECT_EQ(t.toggle()->text(), QStringLiteral("Отключить"));
    t.toggle()->trigger();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !f.controller->wantConnected(); }));
    EXPECT_EQ(t.toggle()->text(), QStringLiteral("Подключить"));
}

TEST(TrayIconMenu, ClickBringsTheWindowForwardAndExitQuits) {
    Fixture f;
    f.started();
    Tray t(f);
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        int activations;
    } cases[] = {{QSystemTrayIcon::Trigger, 1},
                 {QSystemTrayIcon::DoubleClick, 2},
                 {QSystemTrayIcon::Context, 2},
                 {QSystemTrayIcon::MiddleClick, 2}};
    for (const auto& c : cases) {
        Q_EMIT t.icon->activated(c.reason);
        EXPECT_EQ(t.activations, c.activations) << c.reason;
    }
    EXPECT_EQ(t.quits, 0);
    t.exit()->trigger();
    EXPECT_EQ(t.quits, 1);
}

// The controller is gone while a switch from the menu is still on its way (the program's end):
// the menu's task finds nothing to do.
TEST(TrayIconMenu, ASwitchAfterTheControllerWentDoesNothing) {
    Fixture f;
    f.started();
    auto t = std::make_unique<Tray>(f);
    QAction* toggle = t->toggle();
    f.controller.reset();
    toggle->trigger(); // the tray still holds its menu: the switch finds no controller
    QCoreApplication::processEvents();
    EXPECT_EQ(t->quits, 0);
}
