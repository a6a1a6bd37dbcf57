// The key pane over a real controller with fakes: its four cases, the two-step login with the
// resend countdown on virtual time, the busy states, sign-out answers, and answers that arrive
// after the user has left the section.
#include "support/ui_fixture.h"
#include "ui/account_widgets.h"
#include "ui/key_pane.h"
#include "ui/notice_bar.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using uifixture::Fixture;

namespace {

// Returns the first visible top-level ModalSheet, or nullptr when none is open. The sign-out test
// reaches its confirmation sheet this way, so the sheet must be a top-level window and not a child
// of the pane.
ModalSheet* openSheet() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* sheet = qobject_cast<ModalSheet*>(w); sheet && sheet->isVisible())
            return sheet;
    return nullptr;
}

// Each test arranges the fixture's fakes and starting state first, then builds the pane with
// open(). doneCalls counts calls to the pane's completion callback, and the tests treat that count
// as the sign of a finished login.
struct KeyPaneTest : ::testing::Test {
    Fixture f;
    int doneCalls = 0;
    std::unique_ptr<KeyPane> pane;

    // Default login answer: a result whose first field is false, unlike the trial answers that set
    // it to true, plus an account key. Any successful code entry therefore moves the state to the
    // account case unless a test replaces onLogin.
    KeyPaneTest() {
        f.api.onLogin = [](QString, QString) {
            return LoginResult{false, QStringLiteral("accountkey77")};
        };
    }
    // Sheets are top-level windows, so resetting the pane alone may leave them behind. Deleting
    // every ModalSheet before the pane keeps a leftover sheet from being found by openSheet() in a
    // later test.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* sheet = qobject_cast<ModalSheet*>(w))
                delete sheet;
        pane.reset();
    }
    // The pane gets the fixture's virtual clock, so f.advance() drives its countdown. settle()
    // lets the first state render before any check. Because the pane is built here, the state must
    // already be arranged through f.
    KeyPane& open() {
        pane = std::make_unique<KeyPane>(
            f.controller.get(), [this] { ++doneCalls; }, &f.time);
        pane->resize(400, 640);
        pane->show();
        f.settle();
        return *pane;
    }
    // No key and no trial: the login form.
    KeyPane& openWithoutKey() {
        // With no trial answer the trial request fails; the last test shows this reported as
        // having no internet. The pane then shows the login form instead of the trial progress.
        f.api.onTrial = nullptr;
        f.started(std::nullopt);
        return open();
    }
    // Submits by pressing Return in the field rather than clicking send, so every caller also
    // tests that Return submits the current step.
    void typeEmailAndSend(KeyPane& p, const QString& email = QStringLiteral("user@example.com")) {
        p.emailField()->setText(email);
        QTest::keyClick(p.emailField(), Qt::Key_Return);
    }
    // Asks whether the widget would be visible once its window is shown, so the answer does not
    // depend on the window's own visibility.
    static bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }
};

} // namespace

// The latch keeps the fake trial request pending, so the pane is caught mid-request. Opening it
// and settling at the end lets the request finish before teardown.
TEST_F(KeyPaneTest, TrialBeingRequestedShowsOnlyTheProgress) {
    Latch hold;
    f.api.trialLatch = &hold;
    f.started(std::nullopt);
    KeyPane& p = open();
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Пробный день"));
    EXPECT_EQ(p.text()->text(), QStringLiteral("Подключаем 1 день бесплатно — без регистрации…"));
    EXPECT_TRUE(shown(p.spinner()));
    // While the trial is being set up, none of the controls of the other cases may appear.
    for (QWidget* w : std::initializer_list<QWidget*>{p.emailField(), p.sendButton(),
                                                      p.trialLoginButton(), p.signOutButton()})
        EXPECT_FALSE(shown(w));
    hold.open();
    f.settle();
}

TEST_F(KeyPaneTest, SendingTheCodeMovesToTheCodeStepAndCountsDownOnePerSecond) {
    KeyPane& p = openWithoutKey();
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Вход"));
    EXPECT_FALSE(shown(p.cancelLink())); // only while upgrading a trial key
    // The fake receives the address with its spaces, exactly as typed (88), while the prompt shows
    // it trimmed (90). Trimming therefore happens only for display.
    typeEmailAndSend(p, QStringLiteral("  user@example.com "));
    // The ASSERT after the wait ends the test if the step never changed, because every later check
    // assumes the code step.
    testsupport::waitUntil([&] { return p.step() == LoginStep::code; });
    ASSERT_EQ(p.step(), LoginStep::code);
    EXPECT_EQ(f.api.codesSentTo, QStringList{QStringLiteral("  user@example.com ")});
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Код из письма"));
    EXPECT_EQ(p.login()->prompt()->text(),
              QStringLiteral("Мы отправили 6 цифр на user@example.com. Письмо может попасть в "
                             "«Спам»."));
    EXPECT_TRUE(p.text()->isHidden()); // the form writes its own step text
    // Focus can only be checked in an active window; where the platform leaves the window
    // inactive, this check passes without testing anything.
    EXPECT_TRUE(p.codeField()->hasFocus() || !p.window()->isActiveWindow());
    EXPECT_EQ(p.resendLink()->text(), QStringLiteral("Отправить код ещё раз через 60 с"));
    EXPECT_FALSE(p.resendLink()->isEnabled());

    // On virtual time the count goes 60 → 59 after one second and 59 → 1 after 58 more. The last
    // second reaches 0, which enables the link and drops the seconds from its text. The extra 5 s
    // show that 0 is a floor.
    f.advance(1s);
    EXPECT_EQ(p.resendLink()->text(), QStringLiteral("Отправить код ещё раз через 59 с"));
    f.advance(58s);
    EXPECT_EQ(p.secondsLeft(), 1);
    EXPECT_FALSE(p.resendLink()->isEnabled());
    f.advance(1s);
    EXPECT_EQ(p.secondsLeft(), 0);
    EXPECT_EQ(p.resendLink()->text(), QStringLiteral("Отправить код ещё раз"));
    EXPECT_TRUE(p.resendLink()->isEnabled());
    f.advance(5s);
    EXPECT_EQ(p.secondsLeft(), 0);

    // Sending again empties the code and restarts the countdown.
    p.codeField()->setText(QStringLiteral("12"));
    // Resending clears the typed "12" and restarts at 60. A second entry in codesSentTo proves
    // that a real request went out.
    QTest::mouseClick(p.resendLink(), Qt::LeftButton);
    testsupport::waitUntil([&] { return p.secondsLeft() == 60; });
    EXPECT_EQ(p.codeField()->text(), QString());
    EXPECT_EQ(f.api.codesSentTo.size(), 2);

    // "Изменить email" goes back; the countdown keeps running.
    QTest::mouseClick(p.changeEmailLink(), Qt::LeftButton);
    // Going back to the email step does not stop the timer: one second later, 60 has become 59.
    EXPECT_EQ(p.step(), LoginStep::email);
    f.advance(1s);
    EXPECT_EQ(p.secondsLeft(), 59);
}

TEST_F(KeyPaneTest, EverythingIsDisabledWhileARequestRuns) {
    KeyPane& p = openWithoutKey();
    Latch hold;
    // Holds the send-code request open so the busy state can be inspected.
    f.api.sendCodeLatch = &hold;
    typeEmailAndSend(p);
    f.settle();
    EXPECT_TRUE(p.busy());
    EXPECT_EQ(p.sendButton()->text(), QStringLiteral("Отправляем…"));
    EXPECT_FALSE(p.sendButton()->isEnabled());
    EXPECT_FALSE(p.emailField()->isEnabled());
    // A second press while the first runs sends nothing more.
    QTest::keyClick(p.emailField(), Qt::Key_Return);
    hold.open();
    testsupport::waitUntil([&] { return p.step() == LoginStep::code; });
    // Only one address reached the fake, so the Return press made while busy was dropped, not
    // queued.
    EXPECT_EQ(f.api.codesSentTo.size(), 1);

    Latch holdLogin;
    f.api.loginLatch = &holdLogin;
    // Letting the countdown end first makes the resend link enabled, so the check at 149 shows
    // that the login request, not the countdown, disabled it.
    f.advance(60s); // the resend link becomes active
    p.codeField()->setText(QStringLiteral("123456"));
    QTest::keyClick(p.codeField(), Qt::Key_Return);
    f.settle();
    EXPECT_EQ(p.activateButton()->text(), QStringLiteral("Проверяем…"));
    for (QWidget* w :
         std::initializer_list<QWidget*>{p.activateButton(), p.codeField(), p.resendLink()})
        EXPECT_FALSE(w->isEnabled());
    // The link back to the email step is the only control still usable during activation.
    EXPECT_TRUE(p.changeEmailLink()->isEnabled());
    // Releasing the login lets the default answer succeed, so the test ends with exactly one
    // completion call.
    holdLogin.open();
    testsupport::waitUntil([&] { return doneCalls == 1; });
}

TEST_F(KeyPaneTest, FailedActivationKeepsTheCodeAndShowsTheErrorLast) {
    KeyPane& p = openWithoutKey();
    typeEmailAndSend(p);
    testsupport::waitUntil([&] { return p.step() == LoginStep::code; });
    // The default fake would accept any code, so rejecting five digits shows that the length is
    // checked on the pane's side.
    p.codeField()->setText(QStringLiteral("12345"));
    QTest::mouseClick(p.activateButton(), Qt::LeftButton);
    testsupport::waitUntil([&] { return p.error().has_value(); });
    EXPECT_EQ(p.error(), QStringLiteral("Введите 6 цифр из письма"));
    EXPECT_TRUE(shown(p.errorLine()));
    EXPECT_EQ(p.errorLine()->text(), QStringLiteral("Введите 6 цифр из письма"));
    EXPECT_EQ(p.codeField()->text(), QStringLiteral("12345"));
    EXPECT_EQ(p.step(), LoginStep::code);
    EXPECT_EQ(doneCalls, 0);

    // A thrown AppApiError shows its message unchanged, and the rejected code stays in the field
    // so it can be corrected.
    f.api.onLogin = [](QString, QString) -> LoginResult {
        throw AppApiError(QStringLiteral("Неверный код"));
    };
    p.codeField()->setText(QStringLiteral("654321"));
    QTest::mouseClick(p.activateButton(), Qt::LeftButton);
    testsupport::waitUntil([&] { return p.error() == QStringLiteral("Неверный код"); });
    EXPECT_EQ(p.codeField()->text(), QStringLiteral("654321"));
}

TEST_F(KeyPaneTest, SuccessfulActivationEmptiesTheCodeAndLeaves) {
    KeyPane& p = openWithoutKey();
    typeEmailAndSend(p);
    testsupport::waitUntil([&] { return p.step() == LoginStep::code; });
    p.codeField()->setText(QStringLiteral("123456"));
    QTest::mouseClick(p.activateButton(), Qt::LeftButton);
    testsupport::waitUntil([&] { return doneCalls == 1; });
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(p.codeField()->text(), QString());
    // The state now holds an account key: the account case.
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Ключ доступа"));
    // Compared with the controller's own maskedKey, so this check holds whatever masking the
    // controller applies.
    EXPECT_EQ(p.keyValue()->text(), f.controller->state().maskedKey.value_or(QString()));
    EXPECT_EQ(p.mailValue()->text(), QStringLiteral("user@example.com"));
}

TEST_F(KeyPaneTest, TrialKeyUpgradeCanBeCancelledWithoutTouchingTheKey) {
    // anon=true starts with a trial key, which gives the trial case with a button to sign in.
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    KeyPane& p = open();
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Пробный день"));
    // The mask keeps the last four characters: "trialkey42" shows as four bullets and "ey42".
    EXPECT_EQ(p.keyValue()->text(), QStringLiteral("••••ey42"));
    ASSERT_TRUE(shown(p.trialLoginButton()));
    QTest::mouseClick(p.trialLoginButton(), Qt::LeftButton);
    EXPECT_TRUE(p.upgrading());
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Вход"));
    ASSERT_TRUE(shown(p.cancelLink()));
    QTest::mouseClick(p.cancelLink(), Qt::LeftButton);
    EXPECT_FALSE(p.upgrading());
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Пробный день"));
    // Cancelling the upgrade writes nothing: the store still holds the trial key.
    EXPECT_EQ(f.keyStore.key, QStringLiteral("trialkey42"));
}

TEST_F(KeyPaneTest, AccountWithoutKnownEmailShowsAnEllipsis) {
    // The default start has an account key and no known email. The key ends in "2345" (compare
    // 229), and the mail shows an ellipsis.
    f.started();
    KeyPane& p = open();
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Ключ доступа"));
    EXPECT_EQ(p.mailValue()->text(), QStringLiteral("…"));
    EXPECT_EQ(p.keyValue()->text(), QStringLiteral("••••2345"));
}

TEST_F(KeyPaneTest, SignOutHappensOnlyOnYes) {
    f.started();
    KeyPane& p = open();
    QTest::mouseClick(p.signOutButton(), Qt::LeftButton);
    ASSERT_NE(openSheet(), nullptr);
    // Both Escape and the cancel button dismiss the sheet; neither clears the stored key.
    QTest::keyClick(openSheet(), Qt::Key_Escape);
    f.settle();
    QTest::mouseClick(p.signOutButton(), Qt::LeftButton);
    ASSERT_NE(openSheet(), nullptr);
    QTest::mouseClick(openSheet()->findChild<QAbstractButton*>(QStringLiteral("cancel")),
                      Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.keyStore.key, QStringLiteral("key12345"));

    // Text left in the email field must be gone after sign-out, so the login form starts empty.
    p.emailField()->setText(QStringLiteral("left@over.com"));
    QTest::mouseClick(p.signOutButton(), Qt::LeftButton);
    ASSERT_NE(openSheet(), nullptr);
    QTest::mouseClick(openSheet()->findChild<QAbstractButton*>(QStringLiteral("confirm")),
                      Qt::LeftButton);
    // Waits until the store is cleared, then settles so the pane can redraw in the login case.
    testsupport::waitUntil([&] { return !f.keyStore.key; });
    f.settle();
    EXPECT_FALSE(f.keyStore.key.has_value());
    EXPECT_EQ(p.step(), LoginStep::email);
    EXPECT_EQ(p.emailField()->text(), QString());
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Вход"));
}

TEST_F(KeyPaneTest, AnAnswerForAnEarlierVisitChangesNothing) {
    KeyPane& p = openWithoutKey();
    Latch hold;
    f.api.sendCodeLatch = &hold;
    typeEmailAndSend(p);
    f.settle();
    ASSERT_TRUE(p.busy());
    // The user leaves the section while the code is being sent, then comes back.
    p._reset();
    EXPECT_FALSE(p.busy());
    EXPECT_TRUE(p.sendButton()->isEnabled());
    // The old answer arrives after the reset. Two settles give any follow-up queued work time to
    // run. The pane must stay on an empty email step with no countdown, so answers are tied to the
    // visit that sent them.
    hold.open();
    f.settle();
    f.settle();
    EXPECT_EQ(p.step(), LoginStep::email);
    EXPECT_EQ(p.secondsLeft(), 0);
    EXPECT_EQ(p.emailField()->text(), QString());
}

TEST_F(KeyPaneTest, APaneDestroyedWhileWaitingIsLeftAlone) {
    KeyPane& p = openWithoutKey();
    Latch hold;
    f.api.sendCodeLatch = &hold;
    typeEmailAndSend(p);
    f.settle();
    // The pane is destroyed while its request is still pending, and the answer then arrives with
    // no pane to update.
    pane.reset();
    hold.open();
    f.settle();
    f.advance(2s); // no countdown was started for a gone pane
    // Still one request: nothing was resent on behalf of the destroyed pane.
    EXPECT_EQ(f.api.codesSentTo.size(), 1);
}

// After a failure the focus is back in the field to correct, so typing and Enter go on from
// there; a step forward puts it in the next step's field.
TEST_F(KeyPaneTest, FocusStaysWithTheFieldToCorrect) {
    KeyPane& p = openWithoutKey();
    // Focus checks need an active window, so the test stops if it cannot get one.
    p.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
    p.emailField()->setFocus();
    // An invalid address fails, and focus must stay in the email field so the user can correct it.
    typeEmailAndSend(p, QStringLiteral("not an address"));
    testsupport::waitUntil([&] { return p.error().has_value(); });
    ASSERT_TRUE(p.error().has_value());
    EXPECT_EQ(p.focusWidget(), p.emailField());

    typeEmailAndSend(p);
    testsupport::waitUntil([&] { return p.step() == LoginStep::code; });
    EXPECT_EQ(p.focusWidget(), p.codeField());

    // A wrong code: the code is selected for typing anew, and Enter tries again instead of
    // going back to the address.
    p.codeField()->setText(QStringLiteral("12345"));
    QTest::keyClick(p.codeField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return p.error().has_value(); });
    EXPECT_EQ(p.focusWidget(), p.codeField());
    // The rejected code is selected, so the typing at 299 replaces it: the field becomes "123456",
    // not "12345123456".
    EXPECT_EQ(p.codeField()->selectedText(), QStringLiteral("12345"));
    QTest::keyClicks(p.codeField(), QStringLiteral("123456"));
    QTest::keyClick(p.codeField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return doneCalls == 1; });
    EXPECT_EQ(doneCalls, 1);
    // Still one code request: Return after the error retried activation instead of sending a new
    // code.
    EXPECT_EQ(f.api.codesSentTo.size(), 1);
}

TEST_F(KeyPaneTest, FailedTrialAtFirstStartSaysWhyAndOffersARetry) {
    KeyPane& p = openWithoutKey(); // the service cannot be reached: no trial key
    // Waits for the first trial attempt to end. Together with the retry, this gives the two trial
    // calls expected at 320.
    testsupport::waitUntil([&] { return !f.controller->state().trialStarting; });
    f.settle();
    EXPECT_TRUE(shown(p.trialFailure()));
    EXPECT_EQ(p.trialFailure()->text(),
              QStringLiteral("Пробный день не подключён: ") + AppApiError::kNoInternet);
    ASSERT_TRUE(shown(p.retryTrialButton()));
    EXPECT_TRUE(shown(p.emailField())); // signing in stays possible

    // The fake now grants a trial, so the retry succeeds and the failure line and retry button
    // disappear.
    f.api.onTrial = [] { return LoginResult{true, QStringLiteral("trialkey42")}; };
    QTest::mouseClick(p.retryTrialButton(), Qt::LeftButton);
    testsupport::waitUntil([&] { return f.controller->state().maskedKey.has_value(); });
    f.settle();
    EXPECT_EQ(f.api.trialCalls, 2);
    EXPECT_FALSE(shown(p.trialFailure()));
    EXPECT_FALSE(shown(p.retryTrialButton()));
    EXPECT_EQ(p.heading()->text(), QStringLiteral("Пробный день"));
}

TEST_F(KeyPaneTest, SigningIntoAnotherAccountWhileConnectedSaysTheVpnWentOff) {
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    // The VPN is connected before the user signs into an account with a different key.
    f.connect();
    f.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("otherkey99")};
    };
    KeyPane& p = open();
    QTest::mouseClick(p.trialLoginButton(), Qt::LeftButton);
    typeEmailAndSend(p);
    testsupport::waitUntil([&] { return p.step() == LoginStep::code; });
    p.codeField()->setText(QStringLiteral("123456"));
    QTest::keyClick(p.codeField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return doneCalls == 1; });
    // After the switch the status must no longer be connected, and the notice bar on the pane's
    // window must say so.
    ASSERT_TRUE(f.controller->accountSwitched);
    ASSERT_NE(f.controller->state().status, VpnStatus::connected);
    NoticeBar* notice = NoticeBar::of(p.window());
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Вы вошли в другой аккаунт — VPN отключён"));
}
