// The program's real top-level window on a real display (Xvfb in CI, QT_QPA_PLATFORM=xcb),
// driven through every section, scrolled, resized across the layout switch, with each dialog
// and the logs page opened and closed. After every step the pixels the display shows (a grab
// of the X root window, not of the widgets) must equal a fresh rendering of the same window: a
// region the live window forgot to repaint fails the step.
//
// Run under xvfb-run by CTest (tests/CMakeLists.txt), at scale 1 and 2. On a failure the shown
// picture, the fresh one and the differing pixels are written to QVPN_LIVE_OUTPUT (default: a
// folder in the system temporary folder).

#include "app/main_window.h"
#include "support/display_compare.h"
#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/logs_screen.h"
#include "ui/nav.h"
#include "ui/power_pane.h"
#include "ui/servers_pane.h"
#include "ui/settings_pane.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/subscription_card.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using uifixture::Fixture;

namespace {

QString outputFolder() {
    const QString configured = qEnvironmentVariable("QVPN_LIVE_OUTPUT");
    return configured.isEmpty() ? QDir::temp().filePath(QStringLiteral("qvpn-live-window"))
                                : configured;
}

// The window as the program builds it, over a controller on fakes and virtual time (so the
// elapsed time and the subscription card do not move between a grab and its fresh rendering).
class LiveWindow {
public:
    explicit LiveWindow(Fixture& f) {
        // A window manager may not honour the minimum size (Xvfb runs none, and users resize
        // below it with tools); the narrow layout must hold on a real display too.
        window.setMinimumSize(360, 480);
        home = new HomeScreen(f.controller.get());
        window.setContent(home);
        window.setGeometry(QRect(QPoint(30, 30), MainWindow::kSize));
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The pointer away from the window: no tooltip pops up over a grab.
        QCursor::setPos(window.screen()->geometry().bottomRight() - QPoint(2, 2));
    }

    // Waits until the display shows the same picture twice in a row, then compares it with a
    // fresh rendering of the window and every dialog over it.
    void check(const QString& step) {
        SCOPED_TRACE(step.toStdString());
        const QImage shown = settledDisplay();
        const QImage fresh = freshRendering();
        const testsupport::DisplayDifference difference = testsupport::compareDisplay(shown, fresh);
        ++checks;
        if (difference.pixels == 0)
            return;
        const QString folder = outputFolder();
        QDir().mkpath(folder);
        const QString stem = QDir(folder).filePath(
            QStringLiteral("%1-%2x").arg(checks, 2, 10, QLatin1Char('0')).arg(ratio()));
        shown.save(stem + QStringLiteral("-shown.png"));
        fresh.save(stem + QStringLiteral("-fresh.png"));
        difference.mask.save(stem + QStringLiteral("-difference.png"));
        ADD_FAILURE() << "the display differs from a fresh rendering after \"" << step.toStdString()
                      << "\": " << difference.pixels << " pixels in "
                      << testsupport::describe(difference.bounds).toStdString() << " (see "
                      << stem.toStdString() << "-*.png)";
    }

    void click(QWidget* widget) {
        ASSERT_TRUE(widget);
        ASSERT_TRUE(widget->isVisible());
        QTest::mouseClick(widget, Qt::LeftButton);
        QCursor::setPos(window.screen()->geometry().bottomRight() - QPoint(2, 2));
    }

    void resize(int width, int height) {
        window.resize(width, height);
        QTest::qWait(30);
    }

    // Scrolls to a third, two thirds, the end and back to the start, checking each position.
    void scrollThrough(QScrollBar* bar, const QString& what) {
        ASSERT_TRUE(bar);
        const int end = bar->maximum();
        for (int value : {end / 3, 2 * end / 3, end, 0}) {
            bar->setValue(value);
            check(QStringLiteral("%1 scrolled to %2 of %3").arg(what).arg(value).arg(end));
        }
    }

    QDialog* openDialog() const {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
                return dialog;
        return nullptr;
    }

    void waitForDialog(bool open) {
        QElapsedTimer timer;
        timer.start();
        while ((openDialog() != nullptr) != open && timer.elapsed() < 2000)
            QTest::qWait(20);
        ASSERT_EQ(openDialog() != nullptr, open);
        if (QDialog* dialog = openDialog())
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    }

    double ratio() const { return window.devicePixelRatioF(); }

    MainWindow window;
    HomeScreen* home = nullptr;
    int checks = 0;

private:
    QImage displayed() const {
        const QRect area = window.geometry();
        return window.screen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage();
    }

    // Whether a finite animation (the rail's slide, a fade) still moves in the window: the
    // display is compared only in a steady state. Endless ones (spinners) are left out.
    bool animating() const {
        for (const QAbstractAnimation* a : window.findChildren<QAbstractAnimation*>())
            if (a->state() == QAbstractAnimation::Running && a->loopCount() >= 0)
                return true;
        return false;
    }

    QImage settledDisplay() const {
        QImage previous;
        QElapsedTimer timer;
        timer.start();
        while (animating() && timer.elapsed() < 5000)
            QTest::qWait(20);
        while (timer.elapsed() < 3000) {
            QTest::qWait(40);
            QImage now = displayed();
            if (!previous.isNull() && now == previous)
                return now;
            previous = std::move(now);
        }
        return previous;
    }

    QImage freshRendering() {
        QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        image.setDevicePixelRatio(1);
        QPainter p(&image);
        const double r = ratio();
        // A dialog is a translucent window of its own over the main one. With no compositing
        // manager the display shows its pixels as they are, which is the dialog over black.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w == &window || !w->isVisible() || !qobject_cast<QDialog*>(w))
                continue;
            const QRect place(
                QPointF(QPointF(w->geometry().topLeft() - window.geometry().topLeft()) * r)
                    .toPoint(),
                (QSizeF(w->size()) * r).toSize());
            p.fillRect(place, Qt::black);
            QPixmap dialog = w->grab();
            dialog.setDevicePixelRatio(1);
            p.drawPixmap(place.topLeft(), dialog);
        }
        return image;
    }
};

Fixture& richFixture(Fixture& f) {
    // Enough servers for the list to scroll, and a subscription close to its end so the card
    // offers "Продлить" and the quick tariffs.
    f.endpoints = uifixture::manyServers(40);
    for (const VlessEndpoint& e : f.endpoints)
        f.latency[e.identity()] = 40 + int(f.latency.size()) * 7;
    f.expireAt = f.time.now().addDays(2);
    f.started();
    return f;
}

} // namespace

TEST(LiveWindow, SectionsScrollingAndBothLayoutsRepaintWhatTheyCover) {
    Fixture f;
    richFixture(f);
    LiveWindow live(f);
    HomeScreen* home = live.home;
    live.check(QStringLiteral("opened on the servers"));

    // The rail, in an order that shows each pane over each other one.
    const int order[] = {1, 2, 0, 2, 1, 0};
    for (int index : order) {
        live.click(home->rail()->item(index));
        live.check(QStringLiteral("rail item %1").arg(index));
    }

    live.click(home->rail()->item(2));
    auto* settings = qobject_cast<SettingsPane*>(home->settingsPane());
    ASSERT_TRUE(settings);
    ASSERT_GT(settings->scrollArea()->verticalScrollBar()->maximum(), 0);
    live.scrollThrough(settings->scrollArea()->verticalScrollBar(), QStringLiteral("settings"));
    live.click(home->rail()->item(0));
    ASSERT_GT(home->serversPane()->list()->verticalScrollBar()->maximum(), 0);
    live.scrollThrough(home->serversPane()->list()->verticalScrollBar(),
                       QStringLiteral("server list"));

    // Across the layout switch, with the settings pane shown and scrolled half way.
    live.click(home->rail()->item(2));
    settings->scrollArea()->verticalScrollBar()->setValue(
        settings->scrollArea()->verticalScrollBar()->maximum() / 2);
    for (int width : {900, 759, 600, 761, 1040}) {
        live.resize(width, 660);
        live.check(QStringLiteral("resized to %1 px wide").arg(width));
    }

    // The narrow layout: each destination of the bottom bar, then each pane scrolled.
    live.resize(700, 560);
    ASSERT_FALSE(home->isWide());
    for (int index : {0, 1, 2, 3, 0, 3}) {
        live.click(home->navBar()->item(index));
        live.check(QStringLiteral("bottom bar item %1").arg(index));
    }
    live.scrollThrough(settings->scrollArea()->verticalScrollBar(),
                       QStringLiteral("narrow settings"));
    live.click(home->navBar()->item(0));
    live.resize(700, 480);
    if (home->powerPane()->verticalScrollBar()->maximum() > 0)
        live.scrollThrough(home->powerPane()->verticalScrollBar(), QStringLiteral("power pane"));
    live.click(home->navBar()->item(1));
    live.scrollThrough(home->serversPane()->list()->verticalScrollBar(),
                       QStringLiteral("narrow server list"));
    live.resize(1040, 660);
    live.check(QStringLiteral("wide again"));
}

TEST(LiveWindow, DialogsAndTheLogsPageLeaveNothingBehind) {
    Fixture f;
    richFixture(f);
    LiveWindow live(f);
    HomeScreen* home = live.home;
    live.click(home->rail()->item(2));
    auto* settings = qobject_cast<SettingsPane*>(home->settingsPane());
    ASSERT_TRUE(settings);
    live.check(QStringLiteral("settings"));

    auto entryInView = [&](const QString& text) {
        SettingsEntry* entry = settings->entry(text);
        EXPECT_TRUE(entry);
        if (entry)
            settings->scrollArea()->ensureWidgetVisible(entry);
        return entry;
    };

    // Each dialog over the settings pane, closed the ways a user closes it.
    live.click(entryInView(QStringLiteral("Не работает VPN?")));
    live.waitForDialog(true);
    live.check(QStringLiteral("troubleshooting open"));
    QTest::keyClick(live.openDialog(), Qt::Key_Escape);
    live.waitForDialog(false);
    live.check(QStringLiteral("troubleshooting closed with Escape"));

    live.click(entryInView(QStringLiteral("Выйти из аккаунта")));
    live.waitForDialog(true);
    live.check(QStringLiteral("sign-out question open"));
    live.click(live.openDialog()->findChild<QWidget*>(QStringLiteral("cancel")));
    live.waitForDialog(false);
    live.check(QStringLiteral("sign-out question cancelled"));

    auto* card = settings->findChild<SubscriptionCard*>();
    ASSERT_TRUE(card);
    settings->scrollArea()->ensureWidgetVisible(card->renewButton());
    live.click(card->renewButton());
    live.waitForDialog(true);
    live.check(QStringLiteral("tariff dialog open"));
    live.click(live.openDialog()->findChild<IconButton*>());
    live.waitForDialog(false);
    live.check(QStringLiteral("tariff dialog closed"));

    // The logs page over the whole window, and back; then in the narrow layout.
    live.click(entryInView(QStringLiteral("Логи")));
    ASSERT_TRUE(home->page());
    live.check(QStringLiteral("logs page"));
    live.click(static_cast<LogsScreen*>(home->page())->backButton());
    QTest::qWait(30);
    ASSERT_FALSE(home->page());
    live.check(QStringLiteral("back from the logs page"));

    live.resize(700, 600);
    live.click(home->navBar()->item(3));
    live.click(entryInView(QStringLiteral("Логи")));
    live.check(QStringLiteral("narrow logs page"));
    live.resize(1040, 660);
    live.check(QStringLiteral("logs page widened"));
    live.click(static_cast<LogsScreen*>(home->page())->backButton());
    QTest::qWait(30);
    live.check(QStringLiteral("back from the widened logs page"));
}

int main(int argc, char** argv) {
    // A real display: the platform comes from the environment (xcb under xvfb-run).
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", "Europe/Moscow");
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // A blinking text cursor would differ between a grab and its fresh rendering.
    QApplication::setCursorFlashTime(0);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr,
                     "live window test: needs a real X display (QT_QPA_PLATFORM=xcb), "
                     "not %s\n",
                     qPrintable(QGuiApplication::platformName()));
        return 1;
    }
    return RUN_ALL_TESTS();
}
