#include "app/program.h"

#include "app/commands.h"
#include "app/first_frame_report.h"
#include "app/home_content.h"
#include "app/main_window.h"
#include "app/os_hooks.h"
#include "app/tray_icon.h"
#include "core/app_api.h"
#include "core/app_log.h"
#include "core/geo_store.h"
#include "core/local_stores.h"
#include "core/service_settings.h"
#include "core/signal_wait.h"
#include "core/subscription.h"
#include "core/xray_config.h"
#include "platform/autostart.h"
#include "platform/control_channel.h"
#include "platform/core_runner.h"
#include "platform/device_identity.h"
#include "platform/host_routes.h"
#include "platform/key_store.h"
#include "platform/leak_guard.h"
#include "platform/notifier.h"
#include "platform/underlay_watcher.h"
#include "platform/updater.h"
#include "platform/url_tester.h"
#include "state/app_controller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QSystemTrayIcon>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

QString describe(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Texts of a core that was refused the network rights it needs (Linux: CAP_NET_ADMIN).
bool soundsLikeMissingRights(const QString& output) {
    static const QStringList marks = {QStringLiteral("operation not permitted"),
                                      QStringLiteral("permission denied"),
                                      QStringLiteral("cap_net_admin"), QStringLiteral("eperm")};
    const QString lower = output.toLower();
    return std::any_of(marks.begin(), marks.end(),
                       [&](const QString& mark) { return lower.contains(mark); });
}

QString lastLineOf(const QString& output) {
    const QStringList lines = output.split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

} // namespace

Program::Program(ProgramSetup setup) : setup_(std::move(setup)) {}

// Nothing is torn down: every object lives until the process ends (coroutines may still wait
// on them), and the process ends right after shutdown().
Program::~Program() = default;

QCoro::Task<> Program::start() {
    QPointer<Program> self(this);
    const QDir data(setup_.dataFolder);
    const QDir app(setup_.appFolder);

    window_ = new MainWindow;
    window_->prepare();
    window_->present(setup_.autostart);
    markStartStep("window shown");

    timers_ = std::make_unique<QtTimers>();
    network_ = std::make_unique<QNetworkAccessManager>();
    routes_ = makeHostRoutes();
    const QString coreFolder = app.filePath(QStringLiteral("core"));
    const QString runFolder = data.filePath(QStringLiteral("run"));
    runner_ = std::make_unique<XrayCoreRunner>(
        coreFolder, runFolder, *routes_, *network_, CoreRunnerLimits{},
        oshooks::leftoverCoreKiller(
            QDir(coreFolder).filePath(QString::fromLatin1(appinfo::kCoreExecutable))));
    co_await runner_->killLeftovers();
    if (!self)
        co_return;
    markStartStep("leftovers");
    // Host routes a crashed run left behind go only after its core is gone.
    co_await runner_->removeLeftoverRoutes();
    if (!self)
        co_return;

    log_ = std::make_unique<AppLog>(data.filePath(QStringLiteral("app.log")));
    log_->info(setup_.autostart ? QStringLiteral("Окно: свёрнуто (запуск при входе в систему)")
                                : QStringLiteral("Окно: открыто"));
    notifier_ = std::make_unique<Notifier>(window_.data());
    keyStore_ = makeKeyStore(data.filePath(QStringLiteral("key.bin")));
    device_ = co_await loadDeviceInfo();
    if (!self)
        co_return;
    markStartStep("device");

    const ServiceSettings& settings = serviceSettings();
    geo_ = std::make_unique<GeoStore>(runner_->geoDir(), network_.get());
    XrayCoreRunner* runner = runner_.get();
    UpdaterSetup updaterSetup;
    updaterSetup.network = network_.get();
    updaterSetup.appFolder = setup_.appFolder;
    updaterSetup.tempFolder = QDir::tempPath();
    updaterSetup.dataFolder = setup_.dataFolder;
    updaterSetup.log = log_.get();
    // The controller stops the tunnel for an install, so the screen follows and the tunnel
    // comes back if the handover fails; it exists by the time any install can start.
    updaterSetup.stopCore = [this, runner]() -> QCoro::Task<> {
        if (controller_)
            return controller_->stopForUpdate();
        return runner->stop();
    };
    updater_ = createUpdater(std::move(updaterSetup));
    autostart_ = createAutostart(setup_.executablePath, *log_);
    tester_ =
        std::make_unique<XrayUrlTester>(runner_->coreExecutable(), runFolder, settings.probeUrl);

    // The controller's own collaborators.
    subscriptions_ = std::make_unique<SubscriptionClient>(network_.get(), device_, clock_);
    defaultProfile_ =
        loadRoutingProfileFile(app.filePath(QStringLiteral("assets/default_routing.json")));
    serverStore_ = std::make_unique<FileChoiceStore>(data.filePath(QStringLiteral("server.txt")));
    emailStore_ = std::make_unique<FileChoiceStore>(data.filePath(QStringLiteral("email.txt")));
    autoUpdateStore_ =
        std::make_unique<FileChoiceStore>(data.filePath(QStringLiteral("autoupdate.txt")));
    messagesStore_ =
        std::make_unique<FileChoiceStore>(data.filePath(QStringLiteral("messages.txt")));
    resumeStore_ = std::make_unique<FileChoiceStore>(data.filePath(QStringLiteral("resume.txt")));
    allowLanStore_ =
        std::make_unique<FileChoiceStore>(data.filePath(QStringLiteral("allowlan.txt")));
    leakGuard_ = makeLeakGuard(runner_->coreExecutable());
    api_ = std::make_unique<AppApi>(network_.get(), device_, settings.apiUrl());

    ControllerDeps deps;
    deps.api = api_.get();
    deps.keyStore = keyStore_.get();
    deps.serverStore = serverStore_.get();
    deps.emailStore = emailStore_.get();
    deps.autoUpdateStore = autoUpdateStore_.get();
    deps.messagesStore = messagesStore_.get();
    deps.resumeStore = resumeStore_.get();
    deps.allowLanStore = allowLanStore_.get();
    deps.leakGuard = leakGuard_.get();
    deps.log = log_.get();
    deps.updater = updater_.get();
    deps.autostart = autostart_.get();
    deps.runner = runner;
    deps.coreLogFile = runner_->logFile();
    deps.defaultProfile = defaultProfile_;
    SubscriptionClient* subscriptions = subscriptions_.get();
    deps.fetchSubscription = [subscriptions](QString key) { return subscriptions->fetch(key); };
    GeoStore* geo = geo_.get();
    deps.ensureGeo = [geo](RoutingProfile profile, std::chrono::seconds maxAge) {
        return geo->ensureFresh(profile, maxAge);
    };
    XrayUrlTester* tester = tester_.get();
    deps.urlTest = [tester](std::vector<VlessEndpoint> endpoints) {
        return tester->test(endpoints);
    };
    const RoutingProfile fallback = defaultProfile_;
    deps.buildConfig = [fallback](std::vector<VlessEndpoint> endpoints, RoutingProfile profile) {
        return buildConfig(endpoints, profile, fallback);
    };
    deps.openUrl = [](QUrl url) -> QCoro::Task<> {
        // Only web addresses reach the browser, never another protocol handler.
        if (url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http"))
            QDesktopServices::openUrl(url);
        co_return;
    };
    Notifier* notifier = notifier_.get();
    AppLog* log = log_.get();
    deps.notifyMessage = [notifier, log](AppMessage message) -> QCoro::Task<> {
        if (!notifier->notify(message.title, message.text))
            log->warn(oshooks::notificationRefusedText() + notifier->lastResult());
        co_return;
    };
    // The first requests load the TLS library and start the downloads: not before the user
    // sees the window.
    deps.beforeFirstRequest = [this] { return waitForHomeDrawn(); };
    deps.clock = &clock_;
    deps.timers = timers_.get();
    underlay_ = makeUnderlayWatcher();
    deps.underlay = underlay_.get();
    deps.probeUrl = settings.probeUrl;
    controller_ = std::make_unique<AppController>(std::move(deps));

    // From here on a close request runs the shutdown: the user may start a connection as
    // soon as the home screen shows, while the first subscription download still runs.
    window_->setCloseHandler([this] { requestShutdown(); });

    commands_ = std::make_unique<CommandHandler>(
        controller_.get(), [this] { activate(); }, [this] { requestShutdown(); });
    CommandHandler* commands = commands_.get();
    control_ = std::make_unique<ControlServer>(
        [commands](ControlRequest request) { return commands->handle(std::move(request)); });
    if (!control_->listen(controlChannelName(setup_.dataFolder)))
        log_->warn(QStringLiteral("Командная строка недоступна: ") + control_->errorString());

    if (oshooks::keepsTrayIcon() && QSystemTrayIcon::isSystemTrayAvailable())
        tray_ = std::make_unique<TrayIcon>(
            controller_.get(), [this] { activate(); }, [this] { requestShutdown(); });

    watchCorePermissions();
    markStartStep("controller");
    co_await showHomeWhenKeyKnown();
}

QCoro::Task<> Program::runInit() {
    QPointer<Program> self(this);
    try {
        co_await controller_->init();
    } catch (const std::exception& e) {
        if (self)
            log_->error(QStringLiteral("Запуск контроллера: ") + describe(e));
    }
    if (self)
        initDone_ = true;
}

QCoro::Task<> Program::showHomeWhenKeyKnown() {
    QPointer<Program> self(this);
    AppController* controller = controller_.get();
    // init() publishes its first snapshot right after reading the stored key, before the
    // subscription download; the home screen shows from that moment.
    bool keyKnown = false;
    QMetaObject::Connection first =
        connect(controller, &AppController::changed, this, [&keyKnown] { keyKnown = true; });
    auto initializing = runInit();
    Q_UNUSED(initializing);
    if (!keyKnown && !initDone_)
        co_await SignalWait(controller, kStoredKeyWait, &AppController::changed);
    if (!self)
        co_return;
    disconnect(first);
    if (window_ && !shuttingDown_) {
        QWidget* home = createHomeScreen(controller);
        window_->setContent(home);
        markStartStep("home screen");
        watchFirstFrame(home);
        log_->info(QStringLiteral("Главный экран показан"));
    }
}

void Program::watchFirstFrame(QWidget* home) {
    if (!window_->isVisible() || window_->isMinimized()) {
        homeDrawn_ = true;
        Q_EMIT homeDrawn();
        return;
    }
    // Told from the event loop after the first paint, when the frame is on the screen.
    class FirstPaintWatch : public QObject {
    public:
        FirstPaintWatch(QWidget* widget, Program* program) : QObject(widget), program_(program) {
            widget->installEventFilter(this);
        }
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                watched->removeEventFilter(this);
                QTimer::singleShot(0, this, [this] {
                    program_->homeDrawn_ = true;
                    Q_EMIT program_->homeDrawn();
                    deleteLater();
                });
            }
            return false;
        }

    private:
        Program* program_;
    };
    new FirstPaintWatch(home, this);
}

QCoro::Task<> Program::waitForHomeDrawn() {
    if (homeDrawn_) {
        markStartStep("network starts");
        co_return;
    }
    const int came = co_await SignalWait(this, kFirstFrameWait, &Program::homeDrawn);
    markStartStep(came == 0 ? "network starts after the first frame"
                            : "network starts at the time limit, without a first frame");
}

void Program::requestShutdown() {
    // Queued: the request may come from inside the window's own close event or a menu, and
    // the shutdown ends by destroying the window.
    QTimer::singleShot(0, this, [this] {
        auto closing = shutdown();
        Q_UNUSED(closing);
    });
}

void Program::activate() {
    if (!window_ || shuttingDown_)
        return;
    window_->bringForward();
    if (log_)
        log_->info(QStringLiteral("Второй запуск: окно выведено вперёд"));
}

void Program::watchCorePermissions() {
    AppLog* log = log_.get();
    connect(runner_.get(), &XrayCoreRunner::coreEvent, this, [log](const CoreEvent& event) {
        const auto* exited = std::get_if<CoreExited>(&event);
        if (!exited || !soundsLikeMissingRights(exited->output))
            return;
        log->error(QStringLiteral("Ядру не хватает прав: создать сетевой адаптер и менять "
                                  "маршруты можно только с правами администратора сети "
                                  "(CAP_NET_ADMIN, см. README). Ядро сообщило: ") +
                   lastLineOf(exited->output));
    });
}

QCoro::Task<> Program::shutdown() {
    if (shuttingDown_)
        co_return;
    shuttingDown_ = true;
    QElapsedTimer stopwatch;
    stopwatch.start();
    log_->info(QStringLiteral("TIMING закрытие: старт ") +
               QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    if (tray_)
        tray_->hide();
    notifier_->dispose();
    try {
        co_await runner_->stop();
    } catch (const std::exception& e) {
        log_->error(QStringLiteral("Остановка ядра: ") + describe(e));
    }
    // Quitting ends the leak protection with the tunnel.
    if (controller_)
        co_await controller_->endProtection();
    log_->info(QStringLiteral("TIMING runner.stop ") + QString::number(stopwatch.elapsed()) +
               QStringLiteral(" мс"));
    if (window_) {
        window_->setCloseHandler({});
        delete window_.data();
    }
    log_->info(QStringLiteral("TIMING destroy ") + QString::number(stopwatch.elapsed()) +
               QStringLiteral(" мс"));
    QCoreApplication::exit(0);
}
