// The settings pane over a real controller with fakes: what it shows with and without a key,
// every update phase, the switches, the devices card, the entries and the logout dialog.
#include "core/service_settings.h"
#include "support/ui_fixture.h"
#include "ui/account_widgets.h"
#include "ui/home_screen.h"
#include "ui/logs_screen.h"
#include "ui/settings_cards.h"
#include "ui/settings_pane.h"
#include "ui/style/palette.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/message_banner.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using uifixture::Fixture;

namespace {

// The modal sheet open over `parent`'s window, if any.
ModalSheet* openSheet() {
    // Returns the first visible ModalSheet among the top-level widgets, or nullptr. The tests use
    // nullptr to check that a sheet has closed.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* sheet = qobject_cast<ModalSheet*>(w); sheet && sheet->isVisible())
            return sheet;
    return nullptr;
}

// Deletes every ModalSheet, hidden ones included, so no sheet from one test is left for the next.
void closeSheets() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* sheet = qobject_cast<ModalSheet*>(w))
            delete sheet;
}

// The fixture is set up before each test body. The pane is created only by open(), so each test
// can configure and start the controller first.
struct SettingsPaneTest : ::testing::Test {
    Fixture f;
    std::unique_ptr<SettingsPane> pane;

    void open() {
        pane = std::make_unique<SettingsPane>(f.controller.get());
        pane->resize(400, 900);
        pane->show();
        f.settle();
    }
    // Sheets are deleted before the pane they were opened over.
    void TearDown() override {
        closeSheets();
        pane.reset();
    }
};

} // namespace

TEST_F(SettingsPaneTest, WithoutAKeyOnlyTheAccountPiecesAreGone) {
    // Clearing onTrial makes the trial fail, so the controller starts with no key at all.
    f.api.onTrial = nullptr; // the trial fails: no key at all
    f.started(std::nullopt);
    open();
    // Only the key-bound parts hide: the subscription card, the devices card and the logout entry.
    // The update card, the autostart card and the other entries stay.
    EXPECT_TRUE(pane->subscriptionCard()->isHidden());
    EXPECT_TRUE(pane->devicesCard()->isHidden());
    EXPECT_TRUE(pane->entry(QStringLiteral("Выйти из аккаунта"))->isHidden());
    EXPECT_FALSE(pane->updateCard()->isHidden());
    EXPECT_FALSE(pane->autostartCard()->isHidden());
    for (const char* text : {"Логи", "Не работает VPN?", "Связаться с поддержкой", "Оферта",
                             "Политика конфиденциальности"})
        EXPECT_FALSE(pane->entry(QString::fromUtf8(text))->isHidden()) << text;
    EXPECT_EQ(pane->versionLine()->text(), QStringLiteral("Q-VPN · версия 0.2.15"));
}

TEST_F(SettingsPaneTest, AKeyWithoutExpiryShowsTheDevicesCardButNoSubscriptionCard) {
    // A key without an expiry shows the devices card but not the subscription card.
    f.expireAt.reset();
    f.started();
    open();
    EXPECT_FALSE(pane->devicesCard()->isHidden());
    EXPECT_TRUE(pane->subscriptionCard()->isHidden());
    EXPECT_FALSE(pane->entry(QStringLiteral("Выйти из аккаунта"))->isHidden());

    // The expiry arrives with the next subscription: the card appears.
    f.expireAt = f.time.now().addDays(3);
    testsupport::runTask(f.controller->refresh());
    f.settle();
    EXPECT_FALSE(pane->subscriptionCard()->isHidden());
}

namespace {
// One update-card case. The text and button fields hold the expected card texts, dot is the
// expected dot colour, bar says whether the progress bar is shown, and determinate says whether it
// has a positive maximum.
struct PhaseCase {
    const char* name;
    UpdatePhase phase;
    double progress;
    std::optional<QString> error;
    const char* text;
    QRgb dot;
    const char* button;
    bool enabled;
    bool bar;
    bool determinate;
};
// Gives googletest the case name to print for a failing parameter.
std::ostream& operator<<(std::ostream& os, const PhaseCase& c) {
    return os << c.name;
}
struct UpdatePhases : SettingsPaneTest, ::testing::WithParamInterface<PhaseCase> {};
} // namespace

TEST_P(UpdatePhases, StatusDotButtonAndBar) {
    const PhaseCase& c = GetParam();
    f.started();
    open();
    AppController& controller = *f.controller;
    // The update fields are set directly on the controller, and changed() is emitted by hand to
    // redraw the card without running the updater. The version is set because several texts
    // include it.
    controller.updateInfo = UpdateInfo{};
    controller.updateInfo->version = QStringLiteral("0.2.16");
    controller.updatePhase = c.phase;
    controller.updateProgress = c.progress;
    controller.updateError = c.error;
    Q_EMIT controller.changed();

    UpdateCard* card = pane->updateCard();
    EXPECT_EQ(card->statusText(), QString::fromUtf8(c.text));
    EXPECT_EQ(card->dotColor(), palette::color(c.dot));
    EXPECT_EQ(card->button()->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(card->button()->isEnabled(), c.enabled);
    EXPECT_EQ(!card->progressBar()->isHidden(), c.bar);
    if (c.bar)
        EXPECT_EQ(card->progressBar()->maximum() > 0, c.determinate);
}

INSTANTIATE_TEST_SUITE_P(Phases, UpdatePhases,
                         ::testing::Values(PhaseCase{"idle",
                                                     UpdatePhase::idle,
                                                     0,
                                                     {},
                                                     "Обновления ещё не проверялись",
                                                     0xFFD9CCFF,
                                                     "Проверить обновления",
                                                     true,
                                                     false,
                                                     false},
                                           PhaseCase{"checking",
                                                     UpdatePhase::checking,
                                                     0,
                                                     {},
                                                     "Проверяем…",
                                                     0xFFD9CCFF,
                                                     "Проверить обновления",
                                                     false,
                                                     false,
                                                     false},
                                           PhaseCase{"upToDate",
                                                     UpdatePhase::upToDate,
                                                     0,
                                                     {},
                                                     "Вы используете последнюю версию",
                                                     0xFF4ADE80,
                                                     "Проверить обновления",
                                                     true,
                                                     false,
                                                     false},
                                           PhaseCase{"available",
                                                     UpdatePhase::available,
                                                     0,
                                                     {},
                                                     "Доступна версия 0.2.16",
                                                     0xFFFBBF24,
                                                     "Обновить до 0.2.16",
                                                     true,
                                                     false,
                                                     false},
                                           PhaseCase{"downloadingZero",
                                                     UpdatePhase::downloading,
                                                     0,
                                                     {},
                                                     "Скачиваем 0.2.16… 0%",
                                                     0xFFFBBF24,
                                                     "Проверить обновления",
                                                     false,
                                                     true,
                                                     false},
                                           PhaseCase{"downloadingHalfUp",
                                                     UpdatePhase::downloading,
                                                     0.005,
                                                     {},
                                                     "Скачиваем 0.2.16… 1%",
                                                     0xFFFBBF24,
                                                     "Проверить обновления",
                                                     false,
                                                     true,
                                                     true},
                                           PhaseCase{"downloading42",
                                                     UpdatePhase::downloading,
                                                     0.42,
                                                     {},
                                                     "Скачиваем 0.2.16… 42%",
                                                     0xFFFBBF24,
                                                     "Проверить обновления",
                                                     false,
                                                     true,
                                                     true},
                                           PhaseCase{"errorWithoutText",
                                                     UpdatePhase::error,
                                                     0,
                                                     {},
                                                     "Ошибка обновления",
                                                     0xFFF87171,
                                                     "Проверить обновления",
                                                     true,
                                                     false,
                                                     false},
                                           PhaseCase{
                                               "errorWithText", UpdatePhase::error, 0,
                                               QStringLiteral("Не удалось проверить обновления"),
                                               "Не удалось проверить обновления", 0xFFF87171,
                                               "Проверить обновления", true, false, false}));

TEST_F(SettingsPaneTest, UpdateButtonChecksOrInstallsByPhase) {
    UpdateInfo newer;
    newer.version = QStringLiteral("0.2.16");
    // The fake updater reports a newer version, so the first click checks and moves the card to
    // available. The second click, now labelled with the version, installs once.
    f.updater.onLatest = [newer] { return std::optional<UpdateInfo>(newer); };
    f.started();
    open();
    UpdateCard* card = pane->updateCard();
    QTest::mouseClick(card->button(), Qt::LeftButton);
    testsupport::waitUntil([&] { return f.controller->updatePhase == UpdatePhase::available; });
    EXPECT_EQ(card->button()->text(), QStringLiteral("Обновить до 0.2.16"));
    EXPECT_EQ(f.updater.installs, 0);

    QTest::mouseClick(card->button(), Qt::LeftButton);
    testsupport::waitUntil([&] { return f.updater.installs == 1; });
    EXPECT_EQ(f.updater.installs, 1);
}

TEST_F(SettingsPaneTest, SwitchesShowTheControllerFieldsAndAutostartWaitsWhileBusy) {
    f.started();
    open();
    Toggle* autoUpdate = pane->updateCard()->autoSwitch();
    // The auto-update switch starts on. Turning it off must reach the controller field and store
    // the value read back as "0".
    EXPECT_TRUE(autoUpdate->isOn());
    QTest::mouseClick(autoUpdate, Qt::LeftButton);
    testsupport::waitUntil([&] { return !f.controller->autoUpdate; });
    EXPECT_FALSE(autoUpdate->isOn());
    EXPECT_EQ(testsupport::runTask(f.autoUpdateStore.read()), QStringLiteral("0"));

    Latch hold;
    // setLatch holds the autostart change. While it is pending the switch neither moves nor
    // accepts clicks, and the second click must not start another set call.
    f.autostart.setLatch = &hold;
    Toggle* autostart = pane->autostartCard()->toggle();
    EXPECT_FALSE(autostart->isOn());
    QTest::mouseClick(autostart, Qt::LeftButton);
    f.settle();
    // The task is being changed: the switch has not moved and cannot be moved.
    EXPECT_FALSE(autostart->isOn());
    EXPECT_FALSE(autostart->isEnabled());
    QTest::mouseClick(autostart, Qt::LeftButton);
    EXPECT_EQ(f.autostart.setCalls, 1);
    hold.open();
    // Once the change completes the switch shows the new value and becomes enabled again.
    testsupport::waitUntil([&] { return !f.controller->autostartBusy; });
    f.settle();
    EXPECT_TRUE(autostart->isOn());
    EXPECT_TRUE(autostart->isEnabled());
}

TEST_F(SettingsPaneTest, LeakCardSwitchStoresTheLanChoiceAndReplacesTheHeldPolicy) {
    // With guardLeaks on, connecting installs the leak-guard policy, and the card shows its title
    // and the LAN option.
    f.guardLeaks = true;
    f.started();
    open();
    f.connect();
    ASSERT_TRUE(f.leakGuard.installed);
    LeakProtectionCard* card = pane->leakProtectionCard();
    ASSERT_TRUE(card->isVisibleTo(pane.get()));
    QStringList texts;
    for (QLabel* label : card->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Защита от утечек")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Разрешить локальную сеть")));
    // The card's one switch is the LAN choice: nothing on it turns the protection off.
    ASSERT_EQ(card->findChildren<Toggle*>().size(), 1);

    // Turning LAN on stores "1" and replaces the held policy with one that allows the LAN. The
    // guard stays installed throughout.
    Toggle* lan = card->toggle();
    EXPECT_FALSE(lan->isOn());
    QTest::mouseClick(lan, Qt::LeftButton);
    testsupport::waitUntil([&] { return f.controller->allowLan; });
    f.settle();
    EXPECT_TRUE(lan->isOn());
    EXPECT_EQ(testsupport::runTask(f.allowLanStore.read()), QStringLiteral("1"));
    EXPECT_TRUE(f.leakGuard.installed);
    EXPECT_TRUE(f.leakGuard.lanAllowed);

    // Read back on the next start.
    pane.reset();
    f.make();
    testsupport::runTask(f.controller->init());
    open();
    EXPECT_TRUE(pane->leakProtectionCard()->toggle()->isOn());
}

TEST_F(SettingsPaneTest, LeakCardSwitchStaysWhereItWasWhenTheChoiceCannotBeStored) {
    f.started();
    open();
    // A folder where the choice's file belongs: the write fails.
    QDir().mkpath(f.allowLanStore.file());
    Toggle* lan = pane->leakProtectionCard()->toggle();
    QTest::mouseClick(lan, Qt::LeftButton);
    f.settle();
    EXPECT_FALSE(f.controller->allowLan);
    EXPECT_FALSE(lan->isOn());
}

TEST_F(SettingsPaneTest, DevicesCardCopiesAPlainEmailButNotAMaskedOne) {
    // A plain address is shown as is and can be copied. The clipboard is cleared first so a
    // leftover value cannot pass the check.
    f.emailStore.write(QStringLiteral("user@example.com"));
    f.started();
    open();
    OtherDevicesCard* card = pane->devicesCard();
    ASSERT_EQ(f.controller->state().email, QStringLiteral("user@example.com"));
    EXPECT_EQ(card->emailShown(), QStringLiteral("user@example.com"));
    ASSERT_FALSE(card->copyButton()->isHidden());
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(card->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("user@example.com"));

    // The download link opens the downloads page in the browser. Its visible text is the site's
    // host followed by /app.
    QTest::mouseClick(card->downloadLink(), Qt::LeftButton);
    f.settle();
    ASSERT_FALSE(f.opened.empty());
    EXPECT_EQ(f.opened.back(), webpages::downloads());
    EXPECT_EQ(card->downloadLink()->text(), webpages::host() + QStringLiteral("/app"));
}

TEST_F(SettingsPaneTest, MaskedEmailIsShownWithoutCopyButton) {
    // A stored address with asterisks is shown exactly as stored, with the copy button hidden.
    f.emailStore.write(QStringLiteral("us***@example.com"));
    f.started();
    open();
    EXPECT_EQ(pane->devicesCard()->emailShown(), QStringLiteral("us***@example.com"));
    EXPECT_TRUE(pane->devicesCard()->copyButton()->isHidden());
}

TEST_F(SettingsPaneTest, QrCodeIsTheSmallestLevelLCodeOfTheDownloadsPageWithoutMargin) {
    f.started();
    open();
    // The code is drawn at 104×104 logical pixels, and its module count must match the version
    // that the downloads address needs at level L.
    QrCode* qr = pane->devicesCard()->qrCode();
    EXPECT_EQ(qr->size(), QSize(104, 104));
    const QString address = webpages::downloads().toString(QUrl::FullyEncoded);
    const auto modules = qrModules(address);
    // Up to 17 bytes fit version 1 (21 modules) at level L, up to 32 version 2 (25 modules).
    const int expected = address.toUtf8().size() <= 17   ? 21
                         : address.toUtf8().size() <= 32 ? 25
                                                         : 29;
    EXPECT_EQ(qr->modulesPerSide(), expected);
    EXPECT_EQ(static_cast<int>(modules.size()), expected);

    // The finder pattern starts at the very corner (no quiet zone), in dark violet.
    const QImage image = uifixture::grab(*qr);
    EXPECT_EQ(image.pixelColor(1, 1).rgba(), palette::darkViolet);
    EXPECT_EQ(image.pixelColor(102, 1).rgba(), palette::darkViolet);
    EXPECT_EQ(image.pixelColor(1, 102).rgba(), palette::darkViolet);
    // The module inside the finder's dark ring is light.
    const double m = 104.0 / expected;
    EXPECT_NE(image.pixelColor(int(1.5 * m), int(1.5 * m)).rgba(), palette::darkViolet);
}

TEST_F(SettingsPaneTest, PagesOpenInTheBrowserAndTheSupportTopicIsEncoded) {
    f.started();
    open();
    // The three entries open in the browser in click order: support, offer, privacy.
    QTest::mouseClick(pane->entry(QStringLiteral("Связаться с поддержкой")), Qt::LeftButton);
    QTest::mouseClick(pane->entry(QStringLiteral("Оферта")), Qt::LeftButton);
    QTest::mouseClick(pane->entry(QStringLiteral("Политика конфиденциальности")), Qt::LeftButton);
    f.settle();
    ASSERT_EQ(f.opened.size(), 3u);
    const QString support = f.opened[0].toString(QUrl::FullyEncoded);
    // The support address is the service base, the support page with a topic, and a #ticket
    // anchor. The topic includes the running platform's name.
    EXPECT_TRUE(support.startsWith(serviceSettings().serviceBase.toString() +
                                   QStringLiteral("/support.html?topic=")))
        << support.toStdString();
    // The topic names the platform the program runs on.
    EXPECT_TRUE(
        support.endsWith(QStringLiteral("?topic=") +
                         webpages::encodeUriComponent(QStringLiteral("Приложение Q-VPN для ") +
                                                      f.controller->platform()) +
                         QStringLiteral("#ticket")))
        << support.toStdString();
    // A fixed encoding of a known topic checks that the non-ASCII text is encoded as UTF-8 bytes
    // and the spaces as %20.
    EXPECT_EQ(webpages::encodeUriComponent(QStringLiteral("Приложение Q-VPN для Windows")),
              QStringLiteral("%D0%9F%D1%80%D0%B8%D0%BB%D0%BE%D0%B6%D0%B5%D0%BD%D0%B8%D0%B5%20Q-"
                             "VPN%20%D0%B4%D0%BB%D1%8F%20Windows"));
    EXPECT_EQ(f.opened[1].path(), QStringLiteral("/oferta.html"));
    EXPECT_EQ(f.opened[2].path(), QStringLiteral("/privacy.html"));
    // Letters, digits and - _ . ! ~ * ' ( ) stay as they are, while the space and / ? & = # are
    // escaped, as with JavaScript's encodeURIComponent.
    EXPECT_EQ(webpages::encodeUriComponent(QStringLiteral("a b-_.!~*'()/?&=#")),
              QStringLiteral("a%20b-_.!~*'()%2F%3F%26%3D%23"));
}

TEST_F(SettingsPaneTest, TroubleshootingDialogHasTheTextAndClosesOnEscapeOrOutsideClick) {
    f.started();
    open();
    QTest::mouseClick(pane->entry(QStringLiteral("Не работает VPN?")), Qt::LeftButton);
    ModalSheet* sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    // The text widget's accessible name carries the whole troubleshooting text, and the sheet has
    // no buttons at all.
    auto* text = sheet->findChild<QWidget*>(QStringLiteral("text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->accessibleName(), QString::fromUtf8(accountui::troubleshootingText));
    EXPECT_TRUE(sheet->findChildren<QAbstractButton*>().isEmpty());
    // Five numbered lines with a hanging indent: every text starts in one column right of its
    // number, so a wrapped line stays under its text; the last line has no number.
    const QList<QLabel*> numbers = text->findChildren<QLabel*>(QStringLiteral("number"));
    const QList<QLabel*> items = text->findChildren<QLabel*>(QStringLiteral("item"));
    ASSERT_EQ(numbers.size(), 5);
    ASSERT_EQ(items.size(), 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(numbers[i]->text(), QString::number(i + 1) + QLatin1Char('.'));
        EXPECT_EQ(items[i]->x(), items[0]->x());
        EXPECT_GT(items[i]->x(), numbers[i]->geometry().right());
    }
    // The non-breaking space and the non-breaking hyphen keep these two phrases from splitting
    // across lines.
    EXPECT_TRUE(items[1]->text().contains(QString::fromUtf8("«Самый\u00A0быстрый»")));
    EXPECT_TRUE(items[3]->text().contains(QString::fromUtf8("другой Wi\u2011Fi")));
    EXPECT_EQ(items[5]->text(), QStringLiteral("Не помогло — напишите в поддержку."));
    // The sheet closes both on Escape and on a click at (2, 2), which lies outside its card.
    QTest::keyClick(sheet, Qt::Key_Escape);
    f.settle();
    EXPECT_EQ(openSheet(), nullptr);

    QTest::mouseClick(pane->entry(QStringLiteral("Не работает VPN?")), Qt::LeftButton);
    sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(2, 2)); // outside the card
    f.settle();
    EXPECT_EQ(openSheet(), nullptr);
}

TEST_F(SettingsPaneTest, LogoutAsksFirstAndOnlyYesRemovesTheKey) {
    f.started();
    open();
    SettingsEntry* logout = pane->entry(QStringLiteral("Выйти из аккаунта"));
    // Escape and "Отмена" both answer no.
    QTest::mouseClick(logout, Qt::LeftButton);
    ASSERT_NE(openSheet(), nullptr);
    QTest::keyClick(openSheet(), Qt::Key_Escape);
    f.settle();
    QTest::mouseClick(logout, Qt::LeftButton);
    ASSERT_NE(openSheet(), nullptr);
    QTest::mouseClick(openSheet()->findChild<QAbstractButton*>(QStringLiteral("cancel")),
                      Qt::LeftButton);
    f.settle();
    EXPECT_TRUE(f.controller->state().maskedKey.has_value());

    QTest::mouseClick(logout, Qt::LeftButton);
    ModalSheet* sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Выйти из аккаунта?"));
    // Only the confirm button removes the key. Once the state has no key, the logout entry and the
    // devices card hide.
    QTest::mouseClick(sheet->findChild<QAbstractButton*>(QStringLiteral("confirm")),
                      Qt::LeftButton);
    testsupport::waitUntil([&] { return !f.controller->state().maskedKey; });
    EXPECT_FALSE(f.controller->state().maskedKey.has_value());
    EXPECT_TRUE(logout->isHidden());
    EXPECT_TRUE(pane->devicesCard()->isHidden());
}

TEST_F(SettingsPaneTest, LogsEntryPushesTheLogsPageOverTheHomeScreen) {
    f.started();
    uifixture::TariffRecorder recorder;
    HomeScreen home(f.controller.get());
    home.resize(1040, 660);
    home.show();
    // The home screen is switched to its settings section, and the pane is taken from it.
    home._go(Section::settings);
    auto* settings = qobject_cast<SettingsPane*>(home.settingsPane());
    ASSERT_NE(settings, nullptr);
    // The logs entry pushes a LogsScreen that covers the whole home screen.
    QTest::mouseClick(settings->entry(QStringLiteral("Логи")), Qt::LeftButton);
    auto* logs = qobject_cast<LogsScreen*>(home.page());
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->geometry(), home.rect());
    logs->back();
    f.settle();
    // Deferred deletions are flushed before checking that the home screen no longer has a page.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(home.page(), nullptr);
}

TEST_F(SettingsPaneTest, BannersStandInOrderAtTheTop) {
    AppMessage a;
    a.id = QStringLiteral("a");
    a.title = QStringLiteral("Первое");
    AppMessage b = a;
    b.id = QStringLiteral("b");
    b.title = QStringLiteral("Второе");
    // The two messages differ only in id and title, and their banners must keep the order they
    // were listed in.
    f.api.messageList = {a, b};
    f.started();
    testsupport::runTask(f.controller->fetchMessages(true));
    open();
    const auto banners = pane->banners();
    ASSERT_EQ(banners.size(), 2u);
    EXPECT_EQ(banners[0]->message().title, QStringLiteral("Первое"));
    EXPECT_EQ(banners[1]->message().title, QStringLiteral("Второе"));
}

// A dialog opened from an entry takes the pointer without the entry hearing of it (the window
// is blocked, its leave events are dropped): the entry must not stay lit beside the next one.
TEST_F(SettingsPaneTest, AnEntryIsNotLeftLitByTheDialogItOpened) {
    f.started();
    open();
    // Hover highlighting needs an active window, so the test waits for it before moving the
    // pointer.
    pane->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(pane.get()));
    const char* const texts[] = {"Логи",
                                 "Не работает VPN?",
                                 "Связаться с поддержкой",
                                 "Оферта",
                                 "Политика конфиденциальности",
                                 "Выйти из аккаунта"};
    // Collects the texts of the entries that are currently highlighted.
    auto lit = [&] {
        QStringList names;
        for (const char* text : texts)
            if (pane->entry(QString::fromUtf8(text))->isHighlighted())
                names << QString::fromUtf8(text);
        return names;
    };
    SettingsEntry* help = pane->entry(QStringLiteral("Не работает VPN?"));
    // The entries sit below the cards: scrolled into view, so the pointer can reach one.
    pane->scrollArea()->ensureWidgetVisible(help);
    f.settle();
    QTest::mouseMove(help);
    f.settle();
    ASSERT_EQ(lit(), QStringList{QStringLiteral("Не работает VPN?")});
    QTest::mouseClick(help, Qt::LeftButton);
    ModalSheet* sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    // While the sheet is active, no entry stays lit, the one that opened it included.
    EXPECT_EQ(lit(), QStringList());
    QTest::keyClick(sheet, Qt::Key_Escape);
    f.settle();
    ASSERT_EQ(openSheet(), nullptr);
    // The pointer moves on to another entry: that one is lit, and only that one.
    SettingsEntry* offer = pane->entry(QStringLiteral("Оферта"));
    pane->scrollArea()->ensureWidgetVisible(offer);
    f.settle();
    // After the sheet closes, moving the pointer onto another entry lights that entry alone.
    QTest::mouseMove(offer, QPoint(30, 10));
    f.settle();
    EXPECT_EQ(lit(), QStringList{QStringLiteral("Оферта")});
}

TEST_F(SettingsPaneTest, AutostartTitleNamesWindowsOnlyThere) {
    // Only the Windows platform name appears in the title; other platforms get a generic wording.
    EXPECT_EQ(AutostartCard::autostartTitle(QStringLiteral("Windows")),
              QStringLiteral("Запускать вместе с Windows"));
    EXPECT_EQ(AutostartCard::autostartTitle(QStringLiteral("Linux")),
              QStringLiteral("Запускать при входе в систему"));
    f.started();
    open();
    const QString expected = AutostartCard::autostartTitle(f.controller->platform());
    bool found = false;
    // The card shows the title for the running platform, and its switch uses the same text as its
    // accessible name.
    for (QLabel* label : pane->autostartCard()->findChildren<QLabel*>())
        found = found || label->text() == expected;
    EXPECT_TRUE(found);
    EXPECT_EQ(pane->autostartCard()->toggle()->accessibleName(), expected);
}

// The devices card at the widths of the side panel and the narrow window, at the usual scales:
// the product name never breaks at its hyphen, each step's text starts in one column right of
// its number, the number is centred on the first line, and step 2 keeps whole words per line.
TEST_F(SettingsPaneTest, DevicesCardReadsWellAtEveryWidth) {
    f.emailStore.write(QStringLiteral("user@example.com"));
    f.started();
    // Each width gets a fresh pane, because pane.reset() at the end of the loop drops the old one.
    for (const int width : {392, 360, 700}) {
        SCOPED_TRACE(width);
        open();
        pane->resize(width, 900);
        f.settle();
        OtherDevicesCard* card = pane->devicesCard();
        QList<QLabel*> texts;
        // Only the visible word-wrapped labels count as step texts. The two steps are then found
        // by their opening words.
        for (QLabel* label : card->findChildren<QLabel*>())
            if (label->wordWrap() && label->isVisible())
                texts << label;
        QLabel* step1 = nullptr;
        QLabel* step2 = nullptr;
        for (QLabel* label : texts) {
            if (label->text().startsWith(QStringLiteral("Установите")))
                step1 = label;
            if (label->text().startsWith(QStringLiteral("Войдите")))
                step2 = label;
        }
        ASSERT_TRUE(step1 && step2);
        // The name uses a non-breaking hyphen, so it never splits across lines. A plain hyphen
        // must not appear.
        EXPECT_TRUE(step1->text().contains(QString::fromUtf8("Q\u2011VPN")));
        EXPECT_FALSE(step1->text().contains(QStringLiteral("Q-VPN")));
        // One text column for both steps.
        const int left1 = step1->mapTo(card, QPoint(0, 0)).x();
        const int left2 = step2->mapTo(card, QPoint(0, 0)).x();
        EXPECT_EQ(left1, left2);
        // Step 2 has room for several words per line: no more than three lines.
        const QFontMetrics metrics(step2->font());
        // The step 2 label may be at most three line spacings plus 4 px tall.
        EXPECT_LE(step2->height(), 3 * metrics.lineSpacing() + 4) << step2->width();
        // Each number is centred on its text's first line (within a pixel).
        QList<QWidget*> numbers;
        // The step numbers are found through their accessible names. Each must be centred on its
        // text's first line within 1.5 px and must end left of the text column.
        for (QWidget* w : card->findChildren<QWidget*>())
            if (w->accessibleName().startsWith(QStringLiteral("Шаг ")))
                numbers << w;
        ASSERT_EQ(numbers.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QLabel* text = i == 0 ? step1 : step2;
            const double numberCentre =
                numbers[i]->mapTo(card, QPoint(0, 0)).y() + numbers[i]->height() / 2.0;
            const double lineCentre =
                text->mapTo(card, QPoint(0, 0)).y() + QFontMetricsF(text->font()).height() / 2;
            EXPECT_NEAR(numberCentre, lineCentre, 1.5) << "step " << i + 1;
            EXPECT_LT(numbers[i]->mapTo(card, QPoint(0, 0)).x() + numbers[i]->width(), left1);
        }
        pane.reset();
    }
}
