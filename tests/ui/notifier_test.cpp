// The desktop notifier with a real tray icon and window on the offscreen platform. That
// platform has no system tray, so the desktop's answers are given to the notifier here.
#include "platform/notifier.h"

#ifdef QVPN_LINUX_HOOKS
#include "app/os_hooks.h"
#endif

#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// tray decides whether adding the icon succeeds and messages whether showing a message does;
// trayQueries counts add attempts. The lambdas capture this, so the object must outlive the
// Notifier.
struct DesktopAnswers {
    bool tray = true;
    bool messages = true;
    int trayQueries = 0;
    Notifier::Desktop desktop() {
        return Notifier::Desktop{[this] {
                                     ++trayQueries;
                                     return tray;
                                 },
                                 [this] { return messages; }};
    }
};

// Members are built in declaration order, so window and answers exist before notifier is
// constructed from them, and they are destroyed after it.
class NotifierTest : public ::testing::Test {
protected:
    QWidget window;
    DesktopAnswers answers;
    Notifier notifier{&window, QIcon(), answers.desktop()};
};

} // namespace

TEST_F(NotifierTest, FirstNotificationAddsTheIconWithTheProductTooltip) {
    EXPECT_FALSE(notifier.iconAdded());
    EXPECT_EQ(notifier.lastResult(), "");
    EXPECT_TRUE(notifier.notify("Скидка", "Продлите подписку"));
    EXPECT_EQ(notifier.lastResult(), "ok");
    ASSERT_TRUE(notifier.iconAdded());
    EXPECT_TRUE(notifier.trayIcon()->isVisible());
    EXPECT_EQ(notifier.trayIcon()->toolTip(), "Q-VPN");
    EXPECT_FALSE(notifier.trayIcon()->icon().isNull());
    EXPECT_EQ(notifier.lastBalloonTitle(), "Скидка");
    EXPECT_EQ(notifier.lastBalloonText(), "Продлите подписку");

    QSystemTrayIcon* icon = notifier.trayIcon();
    EXPECT_TRUE(notifier.notify("Второе", "сообщение"));
    EXPECT_EQ(notifier.trayIcon(), icon); // modified, not added again
    // Two notifications asked the tray once: the icon is added on the first and only modified
    // afterwards.
    EXPECT_EQ(answers.trayQueries, 1);
}

TEST_F(NotifierTest, DisposeRemovesTheIconAndTheNextNotificationAddsItAnew) {
    notifier.notify("a", "b");
    notifier.dispose();
    EXPECT_FALSE(notifier.iconAdded());
    notifier.dispose(); // a second dispose does nothing
    EXPECT_TRUE(notifier.notify("c", "d"));
    EXPECT_TRUE(notifier.iconAdded());
    // After dispose, the next notification adds the icon again, which makes the second tray query.
    EXPECT_EQ(answers.trayQueries, 2);
}

TEST_F(NotifierTest, TextsAreCutToTheShellsLimits) {
    // Titles are cut to 63 units and texts to 255, and tooltips to 127 (a 200-character string
    // gives 127). An empty text becomes one space.
    EXPECT_TRUE(notifier.notify(QString(70, 'T'), ""));
    EXPECT_EQ(notifier.lastBalloonTitle(), QString(63, 'T'));
    EXPECT_EQ(notifier.lastBalloonText(), " "); // an empty text shows as one space

    EXPECT_TRUE(notifier.notify("t", QString(300, QChar(0x0416))));
    EXPECT_EQ(notifier.lastBalloonText(), QString(255, QChar(0x0416)));

    // A character outside the basic plane is never split in half.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x92");
    // 62 letters plus a surrogate pair make 64 units. Cutting at 63 would split the pair, so the
    // whole character goes and 62 remain.
    EXPECT_TRUE(notifier.notify(QString(62, 'a') + emoji, "x"));
    EXPECT_EQ(notifier.lastBalloonTitle(), QString(62, 'a'));

    EXPECT_EQ(Notifier::cut(QString(200, 'q'), Notifier::kTooltipUnits).size(), 127);
}

TEST_F(NotifierTest, FailuresAreAnswersWithTheirReason) {
    answers.tray = false;
    EXPECT_FALSE(notifier.notify("a", "b"));
    EXPECT_EQ(notifier.lastResult(), "NIM_ADD отклонён");
    EXPECT_FALSE(notifier.iconAdded());

    answers.tray = true;
    answers.messages = false;
    EXPECT_FALSE(notifier.notify("a", "b"));
    EXPECT_EQ(notifier.lastResult(), "NIM_MODIFY отклонён");
    EXPECT_TRUE(notifier.iconAdded());

    DesktopAnswers other;
    auto* gone = new QWidget;
    // Once its window is deleted, the notifier fails with its own reason before asking the tray,
    // so trayQueries stays 0.
    Notifier orphan(gone, QIcon(), other.desktop());
    delete gone;
    EXPECT_FALSE(orphan.notify("a", "b"));
    EXPECT_EQ(orphan.lastResult(), "окно не найдено");
    EXPECT_EQ(other.trayQueries, 0);
}

TEST_F(NotifierTest, ClickOnTheIconOrTheBalloonBringsTheWindowForward) {
    ASSERT_TRUE(notifier.notify("a", "b"));
    QSystemTrayIcon* icon = notifier.trayIcon();

    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());

    window.hide();
    Q_EMIT icon->messageClicked();
    EXPECT_TRUE(window.isVisible());

    window.hide();
    // Trigger restores a minimized window and a balloon click shows a hidden one; a Context
    // activation changes nothing.
    Q_EMIT icon->activated(QSystemTrayIcon::Context); // the context menu is not a click
    EXPECT_FALSE(window.isVisible());
}

#ifdef QVPN_LINUX_HOOKS
// On Linux the log says what failed in this system's words, never the Windows shell's calls.
TEST(NotificationRefusal, LinuxWordsNameTheNotificationArea) {
    // Every refusal gets the same prefix and no NIM_ call names. The no-window text ends with the
    // notifier's own reason.
    const QString noTray = oshooks::notificationRefusedText(Notifier::kAddRefused);
    EXPECT_EQ(noTray, QStringLiteral("Уведомление не показано: на рабочем столе нет области "
                                     "уведомлений (системного трея)"));
    for (const QString& result :
         {Notifier::kAddRefused, Notifier::kModifyRefused, Notifier::kNoWindow}) {
        const QString text = oshooks::notificationRefusedText(result);
        EXPECT_FALSE(text.contains(QStringLiteral("NIM_"))) << text.toStdString();
        EXPECT_TRUE(text.startsWith(QStringLiteral("Уведомление не показано: ")));
    }
    EXPECT_TRUE(
        oshooks::notificationRefusedText(Notifier::kNoWindow).endsWith(Notifier::kNoWindow));
}
#endif
