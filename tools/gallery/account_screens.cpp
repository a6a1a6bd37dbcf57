// Gallery shots of the settings pane, the logs screen, the key pane, the tariff dialog and the
// dialogs and notices around them. Each pane is drawn over the window's background; dialogs
// over the home screen.
#include "account_screens.h"

#include "support/ui_fixture.h"
#include "ui/account_widgets.h"
#include "ui/home_screen.h"
#include "ui/key_pane.h"
#include "ui/logs_screen.h"
#include "ui/notice_bar.h"
#include "ui/settings_pane.h"
#include "ui/style/palette.h"
#include "ui/tariff_dialog.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using uifixture::Fixture;

namespace {

// A diagonal gradient from the top-left to the bottom-right corner with three stops, painted in
// logical pixels because the image carries the device pixel ratio.
void paintBackground(QPainter& p, const QSize& size) {
    QLinearGradient g(QPointF(0, 0), QPointF(size.width(), size.height()));
    g.setColorAt(0, palette::color(palette::backgroundTop));
    g.setColorAt(0.5, palette::color(palette::backgroundMiddle));
    g.setColorAt(1, palette::color(palette::backgroundBottom));
    p.fillRect(QRect(QPoint(0, 0), size), g);
}

// Renders `widget` over the background, and `overlay` (a dialog over it) on top when given.
bool save(QWidget& widget, QWidget* overlay, const QDir& out, const QString& name, double scale) {
    // Pending layout and paint events are handled first, so the render shows the widget's current
    // state.
    QCoreApplication::processEvents();
    // The image is allocated in device pixels and painted in logical ones: a 400×620 pane at scale
    // 2 becomes an 800×1240 image.
    QImage image(widget.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    {
        QPainter p(&image);
        paintBackground(p, widget.size());
        // The widget is drawn without its window background, so the gradient shows through; the
        // overlay brings its own background.
        widget.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
        if (overlay)
            overlay->render(&p, QPoint(), QRegion(),
                            QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    QString file = name;
    if (scale != 1.0)
        file += QStringLiteral("@") + QString::number(scale) + QLatin1Char('x');
    const QString path = out.filePath(file + QStringLiteral(".png"));
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    // Each written path goes to stdout; failures go to stderr.
    std::printf("%s\n", qPrintable(path));
    return true;
}

// prepare sets up the fixture before the pane exists; finish, when set, acts on the shown and
// settled pane.
struct PaneShot {
    const char* name;
    std::function<void(Fixture&)> prepare;
    std::function<void(Fixture&, QWidget&)> finish = {};
};

AppMessage banner() {
    AppMessage m;
    m.id = QStringLiteral("m1");
    m.title = QStringLiteral("Новые серверы в Швеции");
    m.text = QStringLiteral("Попробуйте Стокгольм: до 40 % быстрее для Европы.");
    m.button = QStringLiteral("Подробнее");
    m.action = QStringLiteral("url");
    m.url = QUrl(QStringLiteral("https://example.com/news"));
    return m;
}

std::vector<PaneShot> settingsShots() {
    return {
        {"settings-no-key",
         [](Fixture& f) {
             f.api.onTrial = nullptr;
             f.started(std::nullopt);
         }},
        {"settings-key-update-available",
         [](Fixture& f) {
             f.expireAt = f.time.now().addDays(4);
             f.api.messageList = {banner()};
             UpdateInfo info;
             info.version = QStringLiteral("0.2.16");
             // info is captured by value, so the handler still holds it after this lambda returns.
             f.updater.onLatest = [info] { return std::optional<UpdateInfo>(info); };
             f.emailStore.write(QStringLiteral("anna.petrova@example.com"));
             f.autostart.enabled = true;
             f.started();
             // runTask waits for both tasks, so messages and the update check are in place before
             // the pane is built.
             testsupport::runTask(f.controller->fetchMessages(true));
             testsupport::runTask(f.controller->checkUpdate());
         }},
        {"settings-downloading-masked-email",
         [](Fixture& f) {
             f.expireAt.reset();
             f.api.email = QStringLiteral("an***@example.com");
             f.started();
             // These fields are written directly after started(), so changed() is emitted by hand.
             f.controller->updateInfo = UpdateInfo{};
             f.controller->updateInfo->version = QStringLiteral("0.2.16");
             f.controller->updatePhase = UpdatePhase::downloading;
             f.controller->updateProgress = 0.42;
             Q_EMIT f.controller->changed();
         }},
        {"settings-update-error",
         [](Fixture& f) {
             f.expireAt.reset();
             f.started();
             f.controller->updatePhase = UpdatePhase::error;
             f.controller->updateError = QStringLiteral("Не удалось проверить обновления");
             f.controller->autoUpdate = false;
             Q_EMIT f.controller->changed();
         }},
    };
}

std::vector<PaneShot> keyShots() {
    // One login handler is copied into both code shots.
    auto login = [](QString, QString) { return LoginResult{false, QStringLiteral("acc0unt77")}; };
    return {
        {"key-trial-starting",
         [](Fixture& f) {
             f.api.trialLatch = new Latch;
             f.started(std::nullopt);
         }},
        {"key-trial", [](Fixture& f) { f.started(QStringLiteral("trialkey42"), true); }},
        {"key-login-email",
         [](Fixture& f) {
             f.api.onTrial = nullptr;
             f.started(std::nullopt);
         },
         [](Fixture&, QWidget& w) {
             static_cast<KeyPane&>(w).emailField()->setText(QStringLiteral("anna@example.com"));
         }},
        {"key-login-code-countdown",
         [login](Fixture& f) {
             f.api.onTrial = nullptr;
             f.api.onLogin = login;
             f.started(std::nullopt);
         },
         [](Fixture& f, QWidget& w) {
             // Only keyShots pass their finish to a KeyPane, so the cast holds for them alone.
             auto& pane = static_cast<KeyPane&>(w);
             pane.emailField()->setText(QStringLiteral("anna@example.com"));
             pane.sendCode();
             f.settle();
             // The fixture's clock moves 18 s on after the code is sent, which the pane sees
             // through the time source it was given.
             f.advance(18s);
             pane.codeField()->setText(QStringLiteral("1234"));
         }},
        {"key-login-code-error",
         [login](Fixture& f) {
             f.api.onTrial = nullptr;
             f.api.onLogin = login;
             f.started(std::nullopt);
         },
         [](Fixture& f, QWidget& w) {
             auto& pane = static_cast<KeyPane&>(w);
             pane.emailField()->setText(QStringLiteral("anna@example.com"));
             pane.sendCode();
             f.settle();
             // After 60 s a five-digit code is entered and submitted, and the settle lets the
             // login attempt finish before the shot.
             f.advance(60s);
             pane.codeField()->setText(QStringLiteral("12345"));
             pane.activate();
             f.settle();
         }},
        {"key-account",
         [](Fixture& f) {
             f.emailStore.write(QStringLiteral("anna@example.com"));
             f.started();
         }},
    };
}

struct DialogShot {
    const char* name;
    std::function<void(Fixture&)> prepare;
    std::function<QWidget*(Fixture&, QWidget& host)> open;
};

std::vector<DialogShot> dialogShots() {
    // Builds an open function for a given days value, passed to TariffDialog as is.
    auto tariffs = [](std::optional<int> days) {
        return [days](Fixture& f, QWidget& host) -> QWidget* {
            // The dialog is parented to the home screen, and the caller deletes it after saving.
            auto* d = new TariffDialog(f.controller.get(), days, &host);
            d->open();
            f.settle();
            return d;
        };
    };
    return {
        {"tariffs-list", [](Fixture& f) { f.started(); }, tariffs(std::nullopt)},
        {"tariffs-method-90", [](Fixture& f) { f.started(); }, tariffs(90)},
        {"tariffs-method-buying-card",
         [](Fixture& f) {
             f.api.renewLatch = new Latch;
             f.api.onRenew = [](QString, int, bool) {
                 return QUrl(QStringLiteral("https://pay.example.com"));
             };
             f.started();
         },
         [](Fixture& f, QWidget& host) -> QWidget* {
             auto* d = new TariffDialog(f.controller.get(), 360, &host);
             d->open();
             d->buy(true);
             f.settle();
             return d;
         }},
        {"tariffs-payment-not-opened",
         [](Fixture& f) {
             f.api.onRenew = [](QString, int, bool) {
                 return QUrl(QStringLiteral("https://pay.example.com/p/123"));
             };
             f.browserFails = true;
             f.started();
         },
         [](Fixture& f, QWidget& host) -> QWidget* {
             auto* d = new TariffDialog(f.controller.get(), 90, &host);
             d->open();
             d->buy(false);
             f.settle();
             return d;
         }},
        {"tariffs-load-failed",
         [](Fixture& f) {
             // Every tariff request throws AppApiError::kUnavailable.
             f.api.onTariffs = []() -> std::vector<Tariff> {
                 throw AppApiError(AppApiError::kUnavailable);
             };
             f.started();
         },
         tariffs(std::nullopt)},
        {"tariffs-email-anonymous",
         [](Fixture& f) { f.started(QStringLiteral("trialkey42"), true); }, tariffs(90)},
        {"tariffs-code", [](Fixture& f) { f.started(QStringLiteral("trialkey42"), true); },
         [](Fixture& f, QWidget& host) -> QWidget* {
             auto* d = new TariffDialog(f.controller.get(), 90, &host);
             d->open();
             d->emailField()->setText(QStringLiteral("anna@example.com"));
             d->sendCode();
             f.settle();
             return d;
         }},
        {"dialog-troubleshooting", [](Fixture& f) { f.started(); },
         [](Fixture&, QWidget& host) -> QWidget* { return accountui::showTroubleshooting(&host); }},
        {"dialog-sign-out", [](Fixture& f) { f.started(); },
         [](Fixture&, QWidget& host) -> QWidget* { return accountui::askSignOut(&host, {}); }},
    };
}

// An empty filter selects every shot; otherwise only an exact name matches.
bool wanted(const QString& only, const char* name) {
    return only.isEmpty() || only == QLatin1String(name);
}

} // namespace

// Stops at the first image that cannot be written and returns false; true means every selected
// shot was saved.
bool renderAccountScreens(const QDir& out, double scale, const QString& only) {
    for (const PaneShot& shot : settingsShots()) {
        if (!wanted(only, shot.name))
            continue;
        // A fresh Fixture for each shot, so no state carries from one shot to the next.
        Fixture f;
        shot.prepare(f);
        SettingsPane pane(f.controller.get());
        // The pane is first laid out at a tall size; it is then resized to its content's height
        // plus 4, so the whole list fits in one image.
        pane.resize(400, 1500);
        pane.show();
        f.settle();
        // The whole scrolling list, top to bottom.
        pane.resize(400, pane.scrollArea()->widget()->sizeHint().height() + 4);
        f.settle();
        if (!save(pane, nullptr, out, QString::fromLatin1(shot.name), scale))
            return false;
    }
    for (const PaneShot& shot : keyShots()) {
        if (!wanted(only, shot.name))
            continue;
        Fixture f;
        shot.prepare(f);
        // The pane gets the fixture's clock, so advance in finish moves its countdowns.
        KeyPane pane(f.controller.get(), {}, &f.time);
        pane.resize(400, 620);
        pane.show();
        f.settle();
        if (shot.finish)
            shot.finish(f, pane);
        f.settle();
        if (!save(pane, nullptr, out, QString::fromLatin1(shot.name), scale))
            return false;
    }
    // The one name logs-screen selects both logs images.
    if (wanted(only, "logs-screen")) {
        Fixture f;
        f.started();
        f.connect();
        // Forty app log lines with pings from 60 to 99 ms.
        for (int i = 0; i < 40; ++i)
            f.log.info(QStringLiteral("Пинг: Франкфурт %1 мс").arg(60 + i));
        QFile core(f.controller->coreLogFile());
        // The core log's folder is created first so the file can be opened.
        QDir().mkpath(QFileInfo(core).absolutePath());
        if (core.open(QIODevice::WriteOnly))
            core.write("Xray 1.8.24 started\n"
                       "[Info] proxy/vless/outbound: tunneling request to tcp:example.com:443 via "
                       "vless://1b2c3d4e-aaaa-4bbb-8ccc-0123456789ab@10.0.0.1:443\n");
        core.close();
        LogsScreen logs(f.controller.get(), f.controller->coreLogFile());
        logs.resize(700, 600);
        logs.show();
        f.settle();
        if (!save(logs, nullptr, out, QStringLiteral("logs-screen-app"), scale))
            return false;
        // Switches to the second tab and copies, so the second image shows the core log after a
        // copy.
        logs.selectTab(1);
        logs.copy();
        f.settle();
        if (!save(logs, nullptr, out, QStringLiteral("logs-screen-core-copied"), scale))
            return false;
    }
    for (const DialogShot& shot : dialogShots()) {
        if (!wanted(only, shot.name))
            continue;
        Fixture f;
        shot.prepare(f);
        HomeScreen home(f.controller.get());
        home.resize(1040, 660);
        home.show();
        f.settle();
        QWidget* dialog = shot.open(f, home);
        f.settle();
        const bool ok = save(home, dialog, out, QString::fromLatin1(shot.name), scale);
        // Deleting the dialog before home goes removes it from home's children, so home's
        // destruction does not delete it again.
        delete dialog;
        if (!ok)
            return false;
    }
    if (wanted(only, "notice-after-purchase")) {
        Fixture f;
        f.started();
        HomeScreen home(f.controller.get());
        home.resize(1040, 660);
        home.show();
        f.settle();
        // No settle follows; the processEvents inside save is the only event pass before
        // rendering.
        NoticeBar::show(
            &home, QStringLiteral("Откройте оплату в браузере. После оплаты срок обновится сам."));
        if (!save(home, nullptr, out, QStringLiteral("notice-after-purchase"), scale))
            return false;
    }
    return true;
}
