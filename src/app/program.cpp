#include "app/program.h"

#include "app/commands.h"
#include "app/core_runner_choice.h"
#include "app/first_frame_report.h"
#include "app/home_content.h"
#include "app/main_window.h"
#include "app/os_hooks.h"
#include "app/tray_icon.h"
#include "core/app_api.h"
#include "core/app_info.h"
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
#include "platform/helper_client.h"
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
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <stdexcept>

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
    // A termination request may come at any step below: each await is followed by a check,
    // and the shutdown copes with whatever exists by then.
    const auto ending = [&self] { return !self || self->shuttingDown_; };

    preparePrivateDataFolder();
    log_ = std::make_unique<AppLog>(data.filePath(QStringLiteral("app.log")));
    window_ = new MainWindow;
    window_->prepare();
    window_->present(setup_.autostart);
    markStartStep("window shown");

    timers_ = std::make_unique<QtTimers>();
    network_ = std::make_unique<QNetworkAccessManager>();
    routes_ = makeHostRoutes();
    AppLog* log = log_.get();
    routes_->reportProblemsTo([log](const QString& text) { log->warn(text); });
    const QString coreFolder = app.filePath(QStringLiteral("core"));
    const QString runFolder = data.filePath(QStringLiteral("run"));
    CoreRunnerSetup runnerSetup;
    runnerSetup.appFolder = setup_.appFolder;
    runnerSetup.runFolder = runFolder;
    runnerSetup.helperSocket = helperSocketPath();
    runnerSetup.helperConfig = QString::fromLatin1(kHelperConfigFile);
    runnerSetup.network = network_.get();
    runnerSetup.routes = routes_.get();
    runnerSetup.leftoverKiller = oshooks::leftoverCoreKiller(
        QDir(coreFolder).filePath(QString::fromLatin1(appinfo::kCoreExecutable)));
    runner_ = chooseCoreRunner(runnerSetup);
    tester_ = std::make_unique<XrayUrlTester>(runner_->coreExecutable(), runFolder,
                                              serviceSettings().probeUrl);
    // Through the helper: this user's tunnel that outlived the last run is adopted, not killed.
    co_await runner_->killLeftovers();
    if (ending())
        co_return;
    // Test folders of a run that was killed hold the servers' credentials.
    tester_->removeLeftoverFolders();
    markStartStep("leftovers");
    // Host routes a crashed run left behind go only after its core is gone.
    co_await runner_->removeLeftoverRoutes();
    if (ending())
        co_return;

    notifier_ = std::make_unique<Notifier>(window_.data());
    keyStore_ = makeKeyStore(data.filePath(QStringLiteral("key.bin")));
    device_ = co_await loadDeviceInfo();
    if (ending())
        co_return;
    markStartStep("device");

    const ServiceSettings& settings = serviceSettings();
    geo_ = std::make_unique<GeoStore>(runner_->geoDir(), network_.get());
    CoreRunner* runner = runner_.get();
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
        const bool web =
            url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http");
        if (!web || !QDesktopServices::openUrl(url))
            throw std::runtime_error("no browser could open the address");
        co_return;
    };
    Notifier* notifier = notifier_.get();
    deps.notifyMessage = [notifier, log](AppMessage message) -> QCoro::Task<> {
        if (!notifier->notify(message.title, message.text))
            log->warn(oshooks::notificationRefusedText(notifier->lastResult()));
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

    // init() writes the run's first line ("Запуск: Q-VPN ..."); what this start has to say
    // follows it. It publishes its first snapshot once the stored key is read.
    firstSnapshot_ =
        connect(controller_.get(), &AppController::changed, this, [this] { keyKnown_ = true; });
    auto initializing = runInit();
    Q_UNUSED(initializing);
    log_->info(setup_.autostart ? QStringLiteral("Окно: свёрнуто (запуск при входе в систему)")
                                : QStringLiteral("Окно: открыто"));

    commands_ = std::make_unique<CommandHandler>(
        controller_.get(), [this] { return activate(); }, [this] { requestShutdown(); });
    CommandHandler* commands = commands_.get();
    control_ = std::make_unique<ControlServer>(
        [commands](ControlRequest request) { return commands->handle(std::move(request)); });
    if (setup_.instanceFolder.isEmpty())
        log_->warn(QStringLiteral("Командная строка недоступна: ") + setup_.instanceProblem);
    else if (!control_->listen(controlChannelName(setup_.instanceFolder)))
        log_->warn(QStringLiteral("Командная строка недоступна: ") + control_->errorString());

    if (oshooks::keepsTrayIcon() && QSystemTrayIcon::isSystemTrayAvailable())
        tray_ = std::make_unique<TrayIcon>(
            controller_.get(), [this] { activate(); }, [this] { requestShutdown(); });

    watchCorePermissions();
    markStartStep("controller");
    co_await showHomeWhenKeyKnown();
}

// The data folder and its "run" folder are the user's alone; older installations made them
// readable by everyone, and their logs too.
void Program::preparePrivateDataFolder() const {
    const QDir data(setup_.dataFolder);
    const QString run = data.filePath(QStringLiteral("run"));
    const auto folderMode =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const auto fileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const QString& folder : {setup_.dataFolder, run}) {
        QDir().mkpath(folder);
        QFile::setPermissions(folder, folderMode);
    }
    for (const QString& file :
         {data.filePath(QStringLiteral("app.log")), QDir(run).filePath(QStringLiteral("core.log"))})
        if (QFile::exists(file))
            QFile::setPermissions(file, fileMode);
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
    // The home screen shows from the first snapshot, before the subscription download.
    if (!keyKnown_ && !initDone_)
        co_await SignalWait(controller, kStoredKeyWait, &AppController::changed);
    if (!self)
        co_return;
    disconnect(firstSnapshot_);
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

bool Program::activate() {
    if (shuttingDown_)
        return false;
    if (!window_)
        return true; // still starting: the window comes up by itself
    window_->bringForward();
    if (log_)
        log_->info(QStringLiteral("Второй запуск: окно выведено вперёд"));
    return true;
}

void Program::watchCorePermissions() {
    AppLog* log = log_.get();
    connect(runner_.get(), &CoreRunner::coreEvent, this, [log](const CoreEvent& event) {
        const auto* exited = std::get_if<CoreExited>(&event);
        if (!exited || !soundsLikeMissingRights(exited->output))
            return;
        log->error(QStringLiteral("Ядру не хватает прав: сетевой адаптер и маршруты создаёт "
                                  "служба lumivor-helper из пакета (см. README, раздел Linux). "
                                  "Ядро сообщило: ") +
                   lastLineOf(exited->output));
    });
}

QCoro::Task<> Program::shutdown() {
    if (shuttingDown_)
        co_return;
    shuttingDown_ = true;
    QPointer<Program> self(this);
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Any start-up step may be interrupted: only what exists so far is ended.
    const auto note = [this](const QString& text) {
        if (log_)
            log_->info(text);
    };
    note(QStringLiteral("TIMING закрытие: старт ") +
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    if (tray_)
        tray_->hide();
    if (notifier_)
        notifier_->dispose();
    // Test cores first: a connection attempt waiting for their figures then finds the program
    // ending instead of starting a core.
    if (tester_)
        co_await tester_->shutdown();
    if (runner_) {
        try {
            co_await runner_->stop();
        } catch (const std::exception& e) {
            if (log_)
                log_->error(QStringLiteral("Остановка ядра: ") + describe(e));
        }
    }
    if (!self)
        co_return;
    // Quitting ends the leak protection with the tunnel.
    if (controller_)
        co_await controller_->endProtection();
    if (!self)
        co_return;
    note(QStringLiteral("TIMING runner.stop ") + QString::number(stopwatch.elapsed()) +
         QStringLiteral(" мс"));
    if (window_) {
        window_->setCloseHandler({});
        delete window_.data();
    }
    note(QStringLiteral("TIMING destroy ") + QString::number(stopwatch.elapsed()) +
         QStringLiteral(" мс"));
    QCoreApplication::exit(0);
}

void Program::endLeftovers() {
    // A connection attempt may have started a core between the runner's stop and the end of
    // the loop; nothing of this installation's cores may stay behind.
    if (runner_)
        oshooks::endCoresNow(runner_->coreExecutable());
    if (tester_)
        tester_->removeLeftoverFolders();
    if (control_)
        control_->close();
}
