// The tariff dialog over a real controller with fakes: the opening rules, tiles and prices,
// a failed load and its retry, the purchase and its notice, the login inside the dialog and
// the notice when the login brought another account.
#include "core/format.h"
#include "support/ui_fixture.h"
#include "ui/notice_bar.h"
#include "ui/tariff_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using uifixture::Fixture;

namespace {

// Fixture wiring each test shares: one parent window, a dialog built on demand, and a payment fake
// whose page address ends in the day count and the card flag, so a card payment for 30 days gives
// the address checked below.
struct TariffDialogTest : ::testing::Test {
    Fixture f;
    QWidget window;
    QPointer<TariffDialog> dialog;

    TariffDialogTest() {
        window.resize(900, 700);
        // The card flag is passed to arg() as a number, so a card payment shows up as 1 in the
        // address, as the tests expect.
        f.api.onRenew = [](QString, int days, bool card) {
            return QUrl(QStringLiteral("https://pay.example.com/%1/%2").arg(days).arg(card));
        };
    }
    void SetUp() override { window.show(); }
    // QPointer turns null once the dialog is destroyed, so this delete does nothing when the
    // dialog already went away.
    void TearDown() override { delete dialog.data(); }

    // Passing no period opens on the tariff list; a period opens straight on the payment method.
    // settle() runs the queued work started by open() before the test looks at the dialog.
    TariffDialog& open(std::optional<int> days = std::nullopt) {
        dialog = new TariffDialog(f.controller.get(), days, &window);
        dialog->open();
        f.settle();
        return *dialog;
    }
    // An empty string stands for "no notice", both when the window has no bar and when the bar is
    // hidden.
    QString notice() {
        NoticeBar* bar = NoticeBar::of(&window);
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    // A dialog that was destroyed also counts as closed.
    bool closed() const { return !dialog || dialog->isClosed(); }
};

// The flag is set only after the awaited call returns, so it tells the test whether showTariffs
// has finished.
QCoro::Task<> showAndFlag(QWidget* window, AppController* controller, bool* finished) {
    co_await showTariffs(window, controller, 90);
    *finished = true;
}

} // namespace

TEST_F(TariffDialogTest, PreselectedPeriodOpensOnTheMethodWithTheBuiltInPriceFirst) {
    f.started();
    Latch hold;
    // The latch holds the tariff request, so the heading first shows the built-in 750 ₽ for 90
    // days; after release the loaded 70000 gives 700 ₽.
    f.api.tariffsLatch = &hold;
    f.api.onTariffs = [] { return std::vector<Tariff>{{30, 29000}, {90, 70000}, {360, 149000}}; };
    TariffDialog& d = open(90);
    EXPECT_EQ(d.step(), BuyStep::method);
    EXPECT_EQ(d.methodHeading(), QStringLiteral("3 месяца — 750 ₽"));
    hold.open();
    testsupport::waitUntil(
        [&] { return d.methodHeading() == QStringLiteral("3 месяца — 700 ₽"); });
    EXPECT_EQ(d.methodHeading(), QStringLiteral("3 месяца — 700 ₽"));
}

TEST_F(TariffDialogTest, ARealPriceDoesNotReplaceTheOneBeingPaid) {
    f.started();
    Latch holdTariffs;
    Latch holdRenew;
    f.api.tariffsLatch = &holdTariffs;
    f.api.renewLatch = &holdRenew;
    f.api.onTariffs = [] { return std::vector<Tariff>{{30, 29000}, {90, 70000}, {360, 149000}}; };
    TariffDialog& d = open(90);
    // The card payment starts at the built-in 750 ₽ while both the tariffs and the payment are
    // held.
    QTest::mouseClick(d.cardTile(), Qt::LeftButton);
    f.settle();
    // The tariffs arrive mid-payment with 700 ₽, yet the heading must keep the 750 ₽ being paid.
    holdTariffs.open();
    f.settle();
    EXPECT_EQ(d.methodHeading(), QStringLiteral("3 месяца — 750 ₽"));
    // Releasing the payment lets it finish, which closes the dialog.
    holdRenew.open();
    testsupport::waitUntil([&] { return closed(); });
}

TEST_F(TariffDialogTest, PeriodOutsideTheDefaultsShowsNoPrice) {
    f.started();
    // 45 days has no built-in price, so the heading is only the period, without a dash and amount.
    TariffDialog& d = open(45);
    EXPECT_EQ(d.step(), BuyStep::method);
    EXPECT_EQ(d.methodHeading(), QStringLiteral("45 дней"));
}

TEST_F(TariffDialogTest, TilesShowPricesPerMonthAndTheBestTariff) {
    f.started();
    // With no period given the dialog starts on the tariff list and loads it from the fake.
    TariffDialog& d = open();
    EXPECT_EQ(d.step(), BuyStep::tariffs);
    testsupport::waitUntil([&] { return d.tariffs().has_value(); });
    const auto tiles = d.tariffTiles();
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_TRUE(d.loadingIndicator()->isHidden());
    // Prices come in hundredths: 29000 shows as 290 ₽. The per-month line divides by months and
    // drops the fraction: 750 / 3 = 250, 1490 / 12 = 124.16 gives 124; a one-month tile has none.
    // The year has the badge as the cheapest per day.
    const struct {
        const char* title;
        const char* price;
        const char* perMonth;
        bool best;
    } expected[] = {{"1 месяц", "290 ₽", "", false},
                    {"3 месяца", "750 ₽", "250 ₽ в месяц", false},
                    {"1 год", "1490 ₽", "124 ₽ в месяц", true}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tiles[i]->title(), QString::fromUtf8(expected[i].title));
        EXPECT_EQ(tiles[i]->right(), QString::fromUtf8(expected[i].price));
        EXPECT_EQ(tiles[i]->subtitle(), QString::fromUtf8(expected[i].perMonth));
        EXPECT_EQ(tiles[i]->hasBadge(), expected[i].best);
    }
    EXPECT_TRUE(d.retryButton()->isHidden());

    // Picking a tile moves to the method step for that period; the link goes back to the list.
    QTest::mouseClick(tiles[1], Qt::LeftButton);
    EXPECT_EQ(d.step(), BuyStep::method);
    EXPECT_EQ(d.methodHeading(), QStringLiteral("3 месяца — 750 ₽"));
    QTest::mouseClick(d.otherPeriodLink(), Qt::LeftButton);
    EXPECT_EQ(d.step(), BuyStep::tariffs);
}

// Per-day cost decides: 29000/30 ≈ 967, 75000/90 ≈ 833, 149000/360 ≈ 414, so index 2. 3000/30 and
// 6000/60 tie at 100 and the earlier wins; 5999/60 is just under 100, so index 1. An empty list
// gives -1.
TEST(BestTariff, LowestPricePerDayEarlierOnTie) {
    EXPECT_EQ(bestTariffIndex({}), -1);
    EXPECT_EQ(bestTariffIndex({{30, 29000}, {90, 75000}, {360, 149000}}), 2);
    EXPECT_EQ(bestTariffIndex({{30, 3000}, {60, 6000}}), 0);
    EXPECT_EQ(bestTariffIndex({{30, 3000}, {60, 5999}}), 1);
}

TEST_F(TariffDialogTest, FailedLoadOffersRetryAndALaterFailureDoesNot) {
    f.started();
    // Every tariff request fails as if offline, so the error line, the retry button and a hidden
    // loading indicator appear together.
    f.api.onTariffs = []() -> std::vector<Tariff> { throw AppApiError(AppApiError::kNoInternet); };
    TariffDialog& d = open();
    testsupport::waitUntil([&] { return d.error().has_value(); });
    EXPECT_EQ(d.errorLine()->text(), AppApiError::kNoInternet);
    EXPECT_FALSE(d.retryButton()->isHidden());
    EXPECT_TRUE(d.loadingIndicator()->isHidden());

    Latch hold;
    // Held so the test can see the in-between state: while the retried load runs, the indicator
    // shows and the old error is hidden.
    f.api.tariffsLatch = &hold;
    f.api.onTariffs = [] { return AppController::fallbackTariffs(); };
    QTest::mouseClick(d.retryButton(), Qt::LeftButton);
    EXPECT_FALSE(d.loadingIndicator()->isHidden());
    EXPECT_TRUE(d.errorLine()->isHidden());
    hold.open();
    testsupport::waitUntil([&] { return d.tariffs().has_value(); });
    EXPECT_EQ(d.tariffTiles().size(), 3u);
    EXPECT_TRUE(d.retryButton()->isHidden());

    // A later failure is a payment one, not a load one.
    f.api.onRenew = [](QString, int, bool) -> QUrl {
        throw AppApiError(AppApiError::kPaymentFailed);
    };
    QTest::mouseClick(d.tariffTiles()[0], Qt::LeftButton);
    QTest::mouseClick(d.sbpTile(), Qt::LeftButton);
    testsupport::waitUntil([&] { return d.error().has_value(); });
    // Back on the list after a payment error, the retry button stays hidden: it is offered only
    // for a failed load.
    QTest::mouseClick(d.otherPeriodLink(), Qt::LeftButton);
    EXPECT_TRUE(d.retryButton()->isHidden());
}

TEST_F(TariffDialogTest, PaymentInProgressLocksTheMethodsAndSuccessClosesWithANotice) {
    f.started();
    Latch hold;
    // The payment is held so the locked state can be checked while it runs.
    f.api.renewLatch = &hold;
    TariffDialog& d = open(30);
    QTest::mouseClick(d.cardTile(), Qt::LeftButton);
    f.settle();
    // While paying, only the chosen tile shows progress and the link to another period is
    // disabled.
    EXPECT_EQ(d.buyingDays(), 30);
    EXPECT_TRUE(d.cardTile()->working());
    EXPECT_FALSE(d.sbpTile()->working());
    EXPECT_FALSE(d.otherPeriodLink()->isEnabled());
    // The second click must start nothing; the single opened page checked below proves it.
    QTest::mouseClick(d.sbpTile(), Qt::LeftButton); // no second payment
    hold.open();
    testsupport::waitUntil([&] { return closed(); });
    EXPECT_TRUE(closed());
    // The browser opened exactly one page, the card payment for 30 days.
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0], QUrl(QStringLiteral("https://pay.example.com/30/1")));
    EXPECT_EQ(notice(),
              QStringLiteral("Откройте оплату в браузере. После оплаты срок обновится сам."));
    // The notice stays up for 4000 ms.
    EXPECT_EQ(NoticeBar::of(&window)->timer()->interval(), 4000);
}

TEST_F(TariffDialogTest, FailedPaymentStaysOnTheMethodWithTheError) {
    f.started();
    // Every payment fails, so the dialog must stay on the method step.
    f.api.onRenew = [](QString, int, bool) -> QUrl {
        throw AppApiError(AppApiError::kPaymentFailed);
    };
    TariffDialog& d = open(90);
    QTest::mouseClick(d.sbpTile(), Qt::LeftButton);
    testsupport::waitUntil([&] { return d.error().has_value(); });
    EXPECT_FALSE(closed());
    EXPECT_EQ(d.step(), BuyStep::method);
    EXPECT_EQ(d.errorLine()->text(), AppApiError::kPaymentFailed);
    // The failure clears the period being paid and unlocks the tiles, so the user can try again.
    EXPECT_FALSE(d.buyingDays().has_value());
    EXPECT_TRUE(d.cardTile()->isEnabled());
    EXPECT_EQ(notice(), QString());
}

TEST_F(TariffDialogTest, ClosingWhileThePaymentIsCreatedShowsNothingLater) {
    f.started();
    Latch hold;
    f.api.renewLatch = &hold;
    TariffDialog& d = open(30);
    QTest::mouseClick(d.cardTile(), Qt::LeftButton);
    f.settle();
    // Closed while the payment request is still held.
    QTest::mouseClick(d.closeButton(), Qt::LeftButton);
    EXPECT_TRUE(closed());
    // Two settles give the finished request and what it queues time to run.
    hold.open();
    f.settle();
    f.settle();
    // The controller still opens the payment it created; the dialog says nothing.
    testsupport::waitUntil([&] { return !f.opened.empty(); });
    // One page is opened even though the dialog closed, yet no notice follows.
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(notice(), QString());
}

TEST_F(TariffDialogTest, AnonymousUserLogsInFirstThenChoosesTheMethod) {
    // An anonymous user must first log in; the login fake returns the same key, so the account
    // does not change.
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    f.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("trialkey42")};
    };
    TariffDialog& d = open(90);
    EXPECT_EQ(d.step(), BuyStep::email);
    d.emailField()->setText(QStringLiteral("new@example.com"));
    // Return in the email field sends the code, as the send button does.
    QTest::keyClick(d.emailField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return d.step() == BuyStep::code; });
    EXPECT_EQ(f.api.codesSentTo, QStringList{QStringLiteral("new@example.com")});

    // The link returns to the email step, and sending again goes back to the code step.
    QTest::mouseClick(d.changeEmailLink(), Qt::LeftButton);
    EXPECT_EQ(d.step(), BuyStep::email);
    QTest::mouseClick(d.sendButton(), Qt::LeftButton);
    testsupport::waitUntil([&] { return d.step() == BuyStep::code; });

    d.codeField()->setText(QStringLiteral("123456"));
    // A login into the same account stays open and goes on to the method step with the 90-day
    // built-in price.
    QTest::mouseClick(d.continueButton(), Qt::LeftButton);
    testsupport::waitUntil([&] { return d.step() == BuyStep::method; });
    EXPECT_EQ(d.step(), BuyStep::method);
    EXPECT_FALSE(closed());
    EXPECT_FALSE(f.controller->accountSwitched);
    EXPECT_EQ(d.methodHeading(), QStringLiteral("3 месяца — 750 ₽"));
}

TEST_F(TariffDialogTest, BusyLoginDisablesTheCodeStep) {
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    f.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("trialkey42")};
    };
    TariffDialog& d = open();
    d.emailField()->setText(QStringLiteral("new@example.com"));
    QTest::keyClick(d.emailField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return d.step() == BuyStep::code; });
    Latch hold;
    // Only the login is held, so the code step can be seen while it is busy.
    f.api.loginLatch = &hold;
    d.codeField()->setText(QStringLiteral("123456"));
    QTest::keyClick(d.codeField(), Qt::Key_Return);
    f.settle();
    // While the code is checked the button reads as busy and the whole code step is disabled, so a
    // second login cannot start.
    EXPECT_EQ(d.continueButton()->text(), QStringLiteral("Проверяем…"));
    EXPECT_FALSE(d.continueButton()->isEnabled());
    EXPECT_FALSE(d.codeField()->isEnabled());
    EXPECT_FALSE(d.changeEmailLink()->isEnabled());
    hold.open();
    // No period was given, so after the login the dialog goes to the tariff list.
    testsupport::waitUntil([&] { return d.step() == BuyStep::tariffs; });
    EXPECT_EQ(d.step(), BuyStep::tariffs);
}

TEST_F(TariffDialogTest, LoginIntoAnotherAccountClosesWithTheAccountNotice) {
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    f.api.onLogin = [](QString, QString) {
        // A key other than the trial one counts as another account, which closes the dialog with a
        // notice instead of the method step.
        return LoginResult{false, QStringLiteral("otherkey99")};
    };
    TariffDialog& d = open(30);
    // Typed with capitals; the notice shows the address in lower case.
    d.emailField()->setText(QStringLiteral("Other@Example.com"));
    QTest::keyClick(d.emailField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return d.step() == BuyStep::code; });
    d.codeField()->setText(QStringLiteral("123456"));
    QTest::keyClick(d.codeField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return closed(); });
    EXPECT_TRUE(f.controller->accountSwitched);
    const AppState& state = f.controller->state();
    ASSERT_TRUE(state.expireAt.has_value());
    // The expiry date in the notice is formatted relative to the fake clock's now.
    EXPECT_EQ(notice(),
              QStringLiteral("Вы вошли в аккаунт other@example.com. Подписка действует до ") +
                  ruDateTime(*state.expireAt, f.time.now()) + QStringLiteral("."));
}

TEST_F(TariffDialogTest, LoginIntoAnEndedAccountSaysToRenew) {
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    f.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("otherkey99")};
    };
    // The account's subscription ended two days ago, so the notice asks to renew instead of giving
    // a date.
    f.expireAt = f.time.now().addDays(-2);
    TariffDialog& d = open();
    d.emailField()->setText(QStringLiteral("old@example.com"));
    QTest::keyClick(d.emailField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return d.step() == BuyStep::code; });
    d.codeField()->setText(QStringLiteral("123456"));
    QTest::keyClick(d.codeField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return closed(); });
    EXPECT_EQ(notice(), QStringLiteral("Вы вошли в аккаунт old@example.com. Подписка закончилась — "
                                       "нажмите «Продлить»."));
}

TEST_F(TariffDialogTest, ShowTariffsOpensTheDialogAndCompletesWhenItCloses) {
    f.started();
    bool finished = false;
    // The dialog has a parent but is its own window, so it is found among the top-level widgets
    // below.
    auto task = showAndFlag(&window, f.controller.get(), &finished);
    f.settle();
    TariffDialog* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<TariffDialog*>(w); t && t->isVisible())
            shown = t;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->step(), BuyStep::method);
    // The task is still waiting while the dialog is open.
    EXPECT_FALSE(finished);
    // Escape closes the dialog, which lets the awaited call and the task finish.
    QTest::keyClick(shown, Qt::Key_Escape);
    testsupport::waitUntil([&] { return finished; });
    EXPECT_TRUE(finished);
}

// The focus follows the steps and never lands on the close button, where Space or Enter would
// close the dialog.
TEST_F(TariffDialogTest, FocusGoesToEachStepsFirstControlAndBackAfterAFailure) {
    // Every payment fails and is counted, to tell a retry from a close.
    f.started();
    int renewCalls = 0;
    f.api.onRenew = [&renewCalls](QString, int, bool) -> QUrl {
        ++renewCalls;
        throw AppApiError(AppApiError::kPaymentFailed);
    };
    TariffDialog& d = open();
    d.activateWindow();
    // Focus checks need an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    testsupport::waitUntil([&] { return !d.tariffTiles().empty(); });
    ASSERT_FALSE(d.tariffTiles().empty());
    EXPECT_EQ(d.focusWidget(), d.tariffTiles()[0]);

    // Return on a tile picks it like a click; focus then moves to the card tile.
    QTest::keyClick(d.tariffTiles()[1], Qt::Key_Return);
    testsupport::waitUntil([&] { return d.step() == BuyStep::method; });
    EXPECT_EQ(d.step(), BuyStep::method);
    EXPECT_EQ(d.focusWidget(), d.cardTile());

    QTest::keyClick(d.sbpTile(), Qt::Key_Return);
    testsupport::waitUntil([&] { return d.error().has_value(); });
    // After the failure focus stays on the tile just used, never on the close button.
    EXPECT_EQ(d.focusWidget(), d.sbpTile());
    EXPECT_NE(d.focusWidget(), d.closeButton());
    EXPECT_EQ(renewCalls, 1);
    // Space on the focused tile sends a second payment request, and the dialog stays open.
    QTest::keyClick(d.focusWidget(), Qt::Key_Space); // tries again, does not close
    testsupport::waitUntil([&] { return renewCalls == 2 && d.error().has_value(); });
    EXPECT_EQ(renewCalls, 2);
    EXPECT_FALSE(closed());
}

TEST_F(TariffDialogTest, APaymentPageNoBrowserOpenedIsOfferedForCopying) {
    f.started();
    // The payment is created but the browser fails to open it.
    f.browserFails = true;
    TariffDialog& d = open(30);
    EXPECT_TRUE(d.copyLinkButton()->isHidden());
    QTest::mouseClick(d.cardTile(), Qt::LeftButton);
    // Instead of closing, the dialog offers the page for copying, shows an error and no notice,
    // and clears the period being paid.
    testsupport::waitUntil([&] { return !d.copyLinkButton()->isHidden(); });
    EXPECT_FALSE(closed());
    EXPECT_EQ(notice(), QString()); // not the "open it in the browser" notice
    ASSERT_TRUE(d.error().has_value());
    EXPECT_TRUE(d.error()->startsWith(QStringLiteral("Не удалось открыть браузер")));
    EXPECT_FALSE(d.buyingDays().has_value());
    // The renewal is watched all the same: the payment exists.
    EXPECT_EQ(f.controller->unopenedPayment, QUrl(QStringLiteral("https://pay.example.com/30/1")));
    // Copying puts the page address on the clipboard and changes the button text to confirm it.
    QTest::mouseClick(d.copyLinkButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://pay.example.com/30/1"));
    EXPECT_EQ(d.copyLinkButton()->text(), QStringLiteral("Ссылка скопирована"));

    // With a browser, the next purchase closes the dialog as usual.
    f.browserFails = false;
    QTest::mouseClick(d.cardTile(), Qt::LeftButton);
    testsupport::waitUntil([&] { return closed(); });
    // A successful open clears the stored unopened page.
    EXPECT_FALSE(f.controller->unopenedPayment.has_value());
}

TEST_F(TariffDialogTest, LoginIntoAnotherAccountWhileConnectedSaysTheVpnWentOff) {
    f.started(QStringLiteral("trialkey42"), /*anon=*/true);
    // Connected before the login, so switching accounts must also bring the VPN down.
    f.connect();
    f.api.onLogin = [](QString, QString) {
        return LoginResult{false, QStringLiteral("otherkey99")};
    };
    TariffDialog& d = open(30);
    d.emailField()->setText(QStringLiteral("other@example.com"));
    QTest::keyClick(d.emailField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return d.step() == BuyStep::code; });
    d.codeField()->setText(QStringLiteral("123456"));
    QTest::keyClick(d.codeField(), Qt::Key_Return);
    testsupport::waitUntil([&] { return closed(); });
    // After the switch the VPN is no longer connected and the account notice ends with a line
    // saying so.
    ASSERT_NE(f.controller->state().status, VpnStatus::connected);
    EXPECT_TRUE(notice().startsWith(QStringLiteral("Вы вошли в аккаунт other@example.com.")));
    EXPECT_TRUE(notice().endsWith(QStringLiteral(" VPN отключён.")));
}
