// Renders the home screen in its main states to PNG files:
//   qvpn_gallery OUTPUT_DIR [--scale 1|1.5|2] [--only NAME]
//   qvpn_gallery --logo PATH        writes the 512 x 512 logo
// Run it on the offscreen platform (QT_QPA_PLATFORM=offscreen).

#include "account_screens.h"
#include "state/app_controller.h"
#include "support/ui_fixture.h"
#include "ui/home_screen.h"
#include "ui/logo.h"
#include "ui/power_pane.h"
#include "ui/power_ring.h"
#include "ui/servers_pane.h"
#include "ui/ui_tasks.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using uifixture::Fixture;

namespace {

struct Shot {
    const char* name;
    // Prepares the fixture (scripts the service, drives the controller).
    std::function<void(Fixture&)> prepare;
    Section wideSection = Section::servers;
    Section narrowSection = Section::home;
    // Final touches on the built screen (animation frames).
    std::function<void(Fixture&, HomeScreen&)> finish;
};

QCoro::Task<> noDialog(QWidget*, AppController*, std::optional<int>) {
    co_return;
}

void launch(QCoro::Task<> task) {
    uitasks::launch(std::move(task), nullptr, QString());
}

AppMessage message(const QString& id, const QString& title, const QString& text,
                   std::optional<QString> button, std::optional<QString> action,
                   std::optional<QUrl> url = std::nullopt) {
    AppMessage m;
    m.id = id;
    m.title = title;
    m.text = text;
    m.button = button;
    m.action = action;
    m.url = url;
    return m;
}

std::vector<Shot> shots() {
    return {
        {"no-key-trial-starting",
         [](Fixture& f) {
             f.api.trialLatch = new Latch; // never opened: the trial stays in flight
             f.started(std::nullopt);
         },
         Section::key, Section::home},
        {"off-with-servers", [](Fixture& f) { f.started(); }},
        {"connecting",
         [](Fixture& f) {
             f.runner.reportStart = false;
             f.started();
             launch(f.controller->toggle());
             f.settle();
         }},
        {"connected-traffic-waves",
         [](Fixture& f) {
             f.started();
             f.connect();
             f.traffic(734LL << 20, 52LL << 20);
             f.time.setNow(f.time.now().addSecs(1 * 3600 + 23 * 60 + 45));
         },
         Section::servers, Section::home,
         [](Fixture&, HomeScreen& home) {
             home.powerPane()->ring()->wavesAnimation()->setCurrentTime(1500);
         }},
        {"no-server-error",
         [](Fixture& f) {
             f.runner.startError = "core did not start";
             f.started();
             // The refresh before the attempt fails too: the error text is shown.
             f.subscription = [](const QString&) -> SubscriptionInfo {
                 throw SubscriptionException(SubscriptionError::network);
             };
             launch(f.controller->toggle());
             f.settle();
         }},
        {"expired",
         [](Fixture& f) {
             f.expireAt = f.time.now().addDays(-1);
             f.started();
             f.subscription = [](const QString&) -> SubscriptionInfo {
                 throw SubscriptionException(SubscriptionError::expired);
             };
             testsupport::runTask(f.controller->refresh());
         }},
        {"pinging-banners-card",
         [](Fixture& f) {
             f.expireAt = f.time.now().addDays(5).addSecs(3 * 3600);
             f.latency = {{QStringLiteral("10.0.0.1:443"), 87},
                          {QStringLiteral("10.0.0.2:443"), 212},
                          {QStringLiteral("10.0.0.3:8443"), 430}};
             f.api.messageList = {
                 message(QStringLiteral("m1"), QStringLiteral("Новые серверы в Швеции"),
                         QStringLiteral("Попробуйте Стокгольм: до 40 % быстрее для Европы."),
                         QStringLiteral("Подробнее"), QStringLiteral("url"),
                         QUrl(QStringLiteral("https://example.com/news")))};
             f.started();
             testsupport::runTask(f.controller->fetchMessages(true));
             testsupport::runTask(f.controller->pingAll());
             f.urlTestLatch = new Latch; // never opened: the measurement stays running
             launch(f.controller->pingAll());
             f.settle();
         },
         Section::servers, Section::servers},
        {"empty-list",
         [](Fixture& f) {
             f.subscription = [](const QString&) -> SubscriptionInfo {
                 throw SubscriptionException(SubscriptionError::notFound);
             };
             f.started();
         },
         Section::servers, Section::servers},
    };
}

QImage render(QWidget& widget, double scale) {
    QImage image(widget.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::black);
    widget.render(&image);
    return image;
}

bool writeShot(const Shot& shot, const QDir& out, double scale) {
    struct Size {
        const char* suffix;
        int width;
        Section Shot::*section;
    } sizes[] = {{"wide", 1040, &Shot::wideSection}, {"narrow", 700, &Shot::narrowSection}};
    for (const Size& size : sizes) {
        Fixture fixture;
        shot.prepare(fixture);
        HomeScreen home(fixture.controller.get());
        home.resize(size.width, 660);
        home.show();
        home._go(shot.*(size.section));
        QCoreApplication::processEvents();
        if (shot.finish)
            shot.finish(fixture, home);
        QCoreApplication::processEvents();
        QString name =
            QString::fromLatin1(shot.name) + QLatin1Char('-') + QLatin1String(size.suffix);
        if (scale != 1.0)
            name += QStringLiteral("@") + QString::number(scale) + QLatin1Char('x');
        const QString path = out.filePath(name + QStringLiteral(".png"));
        if (!render(home, scale).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return false;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("--logo")) {
        if (!drawLogo(512).save(args[1])) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(args[1]));
            return 1;
        }
        return 0;
    }
    // Any other switch in the first place (--help) is no output folder.
    if (args.isEmpty() || args[0].startsWith(QLatin1Char('-'))) {
        const bool asked = !args.isEmpty() &&
                           (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"));
        std::fprintf(asked ? stdout : stderr,
                     "usage: qvpn_gallery OUTPUT_DIR [--scale S] [--only NAME]\n"
                     "       qvpn_gallery --logo PATH\n");
        return asked ? 0 : 2;
    }
    QDir out(args[0]);
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(args[0]));
        return 1;
    }
    double scale = 1.0;
    QString only;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--scale"))
            scale = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--only"))
            only = args[i + 1];
    }
    if (scale <= 0)
        scale = 1.0;
    setTariffsOpener(noDialog);
    for (const Shot& shot : shots()) {
        if (!only.isEmpty() && only != QLatin1String(shot.name))
            continue;
        if (!writeShot(shot, out, scale))
            return 1;
    }
    return renderAccountScreens(out, scale, only) ? 0 : 1;
}
