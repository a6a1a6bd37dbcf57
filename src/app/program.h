#pragma once

#include "app/main_window.h"
#include "core/clock.h"
#include "core/device_info.h"
#include "core/routing_profile.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class AppApi;
class AppController;
class AppLog;
class Autostart;
class CommandHandler;
class ControlServer;
class FileChoiceStore;
class GeoStore;
class HostRoutes;
class KeyStore;
class UnderlayWatcher;
class Notifier;
class QNetworkAccessManager;
class SubscriptionClient;
class TrayIcon;
class Updater;
class CoreRunner;
class LeakGuard;
class XrayUrlTester;

// Where the program lives and what it was started with.
struct ProgramSetup {
    QString dataFolder; // everything the program writes
    QString appFolder;  // the folder of the executable; the core is in "core" below it
    QString executablePath;
    // The user's private folder of the control channel; empty when none could be had, with
    // the reason in instanceProblem.
    QString instanceFolder;
    QString instanceProblem;
    bool autostart = false; // started by the logon entry: the window comes up minimised
};

// The running program: the window, every service object (each created once here and living
// until the process ends), the controller, the control channel and the shutdown.
class Program : public QObject {
    Q_OBJECT
public:
    // Longest wait for the stored key before the home screen is shown anyway.
    static constexpr std::chrono::milliseconds kStoredKeyWait{5000};
    // Longest hold of the first request to the service for the home screen's first frame.
    static constexpr std::chrono::milliseconds kFirstFrameWait{2000};

    explicit Program(ProgramSetup setup);
    ~Program() override;

    // Sets up the window, wires the objects, starts the controller and shows the home screen
    // as soon as the stored key has been read. Never waits for the network. Throws when the
    // installation is broken (a missing or invalid default routing profile).
    QCoro::Task<> start();
    // The orderly end, for a close request, the tray menu and "quit": the tray icon goes, the
    // core is stopped and its host routes removed, the window is destroyed, the process ends.
    QCoro::Task<> shutdown();
    // Starts the shutdown from the event loop, outside the caller's own event handling.
    void requestShutdown();
    // Brings the window forward (a second start); false when the program is ending.
    bool activate();
    // The last step after the event loop, however it ended: a core or test core still
    // running is ended and the test folders are removed.
    void endLeftovers();

    MainWindow* window() const { return window_; }
    AppController* controller() const { return controller_.get(); }

Q_SIGNALS:
    // The home screen's first frame is drawn, or it will not be (a minimised window).
    void homeDrawn();

private:
    void watchFirstFrame(QWidget* home);
    QCoro::Task<> waitForHomeDrawn();
    void watchCorePermissions();
    void preparePrivateDataFolder() const;
    QCoro::Task<> showHomeWhenKeyKnown();
    QCoro::Task<> runInit();

    ProgramSetup setup_;
    QPointer<MainWindow> window_;
    SystemClock clock_;
    std::unique_ptr<QtTimers> timers_;
    std::unique_ptr<QNetworkAccessManager> network_;
    std::unique_ptr<HostRoutes> routes_;
    std::unique_ptr<CoreRunner> runner_;
    std::unique_ptr<UnderlayWatcher> underlay_;
    std::unique_ptr<AppLog> log_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<KeyStore> keyStore_;
    DeviceInfo device_;
    std::unique_ptr<GeoStore> geo_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<Autostart> autostart_;
    std::unique_ptr<XrayUrlTester> tester_;
    std::unique_ptr<SubscriptionClient> subscriptions_;
    RoutingProfile defaultProfile_;
    std::unique_ptr<FileChoiceStore> serverStore_;
    std::unique_ptr<FileChoiceStore> emailStore_;
    std::unique_ptr<FileChoiceStore> autoUpdateStore_;
    std::unique_ptr<FileChoiceStore> messagesStore_;
    std::unique_ptr<FileChoiceStore> resumeStore_;
    std::unique_ptr<FileChoiceStore> allowLanStore_;
    std::unique_ptr<LeakGuard> leakGuard_;
    std::unique_ptr<AppApi> api_;
    std::unique_ptr<AppController> controller_;
    std::unique_ptr<CommandHandler> commands_;
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<TrayIcon> tray_;
    bool initDone_ = false;
    bool keyKnown_ = false; // init() has published its first snapshot
    QMetaObject::Connection firstSnapshot_;
    bool homeDrawn_ = false;
    bool shuttingDown_ = false;
};
