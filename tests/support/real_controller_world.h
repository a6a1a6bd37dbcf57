#pragma once

// The controller over its real collaborators, for the fault tests: the subscription and account
// clients against a local HTTPS service whose subscription answer a test can change at any
// moment, the core runner with the stand-in core, a stand-in VPN server on loopback, the real
// log and stores in a data folder the test may choose, and a fake "ip" so no real route is
// touched. Timers run on virtual time and record the delays they were asked for. A test may
// answer the account API itself and ask for the real latency tester.

#include "core/access_key.h"
#include "core/app_log.h"
#include "core/geo_store.h"
#include "core/local_stores.h"
#include "core/routing_profile.h"
#include "core/service_settings.h"
#include "core/subscription.h"
#include "core/xray_config.h"
#include "platform/core_runner.h"
#include "platform/linux/file_key_store.h"
#include "platform/linux/linux_host_routes.h"
#include "platform/url_tester.h"
#include "state/app_controller.h"
#include "support/fake_services.h"
#include "support/fake_tools.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace testsupport {

// Virtual time that remembers the delay of every single-shot timer, so a test can read the
// retry schedule the controller asked for.
class RecordingTime final : public Clock, public Timers {
public:
    explicit RecordingTime(QDateTime start) : time_(std::move(start)) {}

    QDateTime now() const override { return time_.now(); }
    Id singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
        singleShotDelays.push_back(delay);
        return time_.singleShot(delay, std::move(callback));
    }
    Id periodic(std::chrono::milliseconds interval, std::function<void()> callback) override {
        return time_.periodic(interval, std::move(callback));
    }
    void cancel(Id id) override { time_.cancel(id); }

    int advance(std::chrono::milliseconds by) { return time_.advance(by); }
    int pendingCount() const { return time_.pendingCount(); }

    std::vector<std::chrono::milliseconds> singleShotDelays;

private:
    VirtualTime time_;
};

inline QByteArray
vlessLink(quint16 port, const QString& name,
          const QString& uuid = QStringLiteral("6f2c1a5e-0000-4000-8000-000000000001"),
          const QString& host = QStringLiteral("127.0.0.1")) {
    return "vless://" + uuid.toUtf8() + "@" + host.toUtf8() + ":" + QByteArray::number(port) +
           "?security=reality&sni=example.com&pbk=key&sid=ab&type=tcp&flow=xtls-rprx-vision#" +
           QUrl::toPercentEncoding(name);
}

// A subscription answer as the service gives it: the links in Base64, 20 days left.
inline LocalServer::Response subscriptionAnswer(const QByteArray& links) {
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 20 * 86400;
    return LocalServer::Response{
        .headers = {{"subscription-userinfo", "upload=100; download=200; total=1000000; expire=" +
                                                  QByteArray::number(expire)}},
        .body = links.toBase64()};
}

struct RealControllerOptions {
    // The data folder; a temporary one when empty. The test owns a folder it gives here.
    QString dataDir;
    // The whole-exchange limit of the subscription client.
    std::chrono::milliseconds subscriptionLimit = SubscriptionClient::kDefaultLimit;
    // Changes the core configuration after it was built (to make the core refuse it).
    std::function<void(nlohmann::ordered_json&)> alterConfig;
    // Latency tests through the real tester and the stand-in core; without it only
    // single-server entries may be used (a latency test would be a fault).
    bool realLatencyTest = false;
    // Where the stand-in VPN server listens and the subscription points. Anything but
    // loopback only inside the test's own network namespace.
    QString serverHost = QStringLiteral("127.0.0.1");
    // The real "ip" instead of the fake one: only inside the test's own network namespace.
    bool realRoutes = false;
    // The network watcher handed to the controller (none: network changes go unnoticed).
    UnderlayWatcher* underlay = nullptr;
    std::chrono::milliseconds tunnelCheckLimit{10000};
};

struct RealControllerWorld {
    static constexpr const char* kKey = "fault-key-0001";

    explicit RealControllerWorld(RealControllerOptions options = {})
        : dataDir(options.dataDir.isEmpty() ? ownDir.path() : options.dataDir),
          serverHost(options.serverHost), server(5, nullptr, QHostAddress(options.serverHost)),
          log(dataDir + "/app.log"), serverStore(dataDir + "/server.txt"),
          emailStore(dataDir + "/email.txt"), autoUpdateStore(dataDir + "/autoupdate.txt"),
          messagesStore(dataDir + "/messages.txt"), keyStore(dataDir + "/key.bin") {
        if (!options.realRoutes)
            tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n"});
        goodBody = vlessLink(server.port(), "🇩🇪 Frankfurt",
                             QStringLiteral("6f2c1a5e-0000-4000-8000-000000000001"), serverHost) +
                   "\n";
        subscriptionAnswer = [this] { return goodSubscription(); };
        apiAnswer = [this](const LocalServer::Request& r) { return usualApiAnswer(r); };
        service.route("/api.php", [this](const LocalServer::Request& r) { return apiAnswer(r); });
        const QByteArray geoBody(4096, 'g');
        service.route("/geo/geoip.dat", LocalServer::Response{.body = geoBody});
        service.route("/geo/geosite.dat", LocalServer::Response{.body = geoBody});
        service.route("/generate_204", LocalServer::Response{.status = 204});

        ServiceSettings settings = ServiceSettings::defaults();
        settings.serviceBase = QUrl(service.base());
        settings.geoBase = QUrl(service.base() + "/geo");
        settings.probeUrl = service.url("/generate_204");
        setServiceSettings(settings);

        const QString coreDir = QFileInfo(QStringLiteral(QVPN_STANDIN_CORE)).absolutePath();
        runner = std::make_unique<XrayCoreRunner>(coreDir, dataDir + "/run", routes, network);
        const DeviceInfo device = DeviceInfo::make("machine", "Linux 6.1.0", "test-host", "Linux");
        subscriptions =
            std::make_unique<SubscriptionClient>(&network, device, time, options.subscriptionLimit);
        api = std::make_unique<AppApi>(&network, device, settings.apiUrl());
        geo = std::make_unique<GeoStore>(runner->geoDir(), &network);
        defaultProfile = loadRoutingProfileFile(QStringLiteral(QVPN_SOURCE_DIR) +
                                                "/assets/default_routing.json");

        ControllerDeps deps;
        deps.api = api.get();
        deps.keyStore = &keyStore;
        deps.log = &log;
        deps.serverStore = &serverStore;
        deps.emailStore = &emailStore;
        deps.autoUpdateStore = &autoUpdateStore;
        deps.messagesStore = &messagesStore;
        deps.updater = &updater;
        deps.autostart = &autostart;
        deps.runner = runner.get();
        deps.coreLogFile = runner->logFile();
        deps.defaultProfile = defaultProfile;
        SubscriptionClient* client = subscriptions.get();
        deps.fetchSubscription = [client](QString key) { return client->fetch(key); };
        GeoStore* geoStore = geo.get();
        deps.ensureGeo = [geoStore](RoutingProfile profile, std::chrono::seconds age) {
            return geoStore->ensureFresh(profile, age);
        };
        if (options.realLatencyTest) {
            tester = std::make_unique<XrayUrlTester>(runner->coreExecutable(), dataDir + "/run",
                                                     settings.probeUrl);
            XrayUrlTester* latency = tester.get();
            deps.urlTest = [latency](std::vector<VlessEndpoint> endpoints) {
                return latency->test(endpoints);
            };
        } else {
            deps.urlTest = [](std::vector<VlessEndpoint>) -> QCoro::Task<LatencyResults> {
                throw std::logic_error("no latency test expected");
            };
        }
        const RoutingProfile fallback = defaultProfile;
        const auto alter = options.alterConfig;
        deps.buildConfig = [fallback, alter](std::vector<VlessEndpoint> e, RoutingProfile p) {
            nlohmann::ordered_json config = buildConfig(e, p, fallback);
            if (alter)
                alter(config);
            return config;
        };
        deps.openUrl = [](QUrl) -> QCoro::Task<> { co_return; };
        deps.notifyMessage = [](AppMessage) -> QCoro::Task<> { co_return; };
        deps.clock = &time;
        deps.timers = &time;
        deps.underlay = options.underlay;
        deps.probeUrl = settings.probeUrl;
        deps.tunnelCheckLimit = options.tunnelCheckLimit;
        controller = std::make_unique<AppController>(deps);
    }

    ~RealControllerWorld() {
        try {
            runTask(runner->stop());
        } catch (...) {
        }
        setServiceSettings(ServiceSettings::defaults());
    }

    RealControllerWorld(const RealControllerWorld&) = delete;
    RealControllerWorld& operator=(const RealControllerWorld&) = delete;

    // A stored key (no e-mail lookup: a trial key), auto-update off and the single server
    // chosen, as a previous run would have left them. Needs a writable data folder.
    void storePreviousRun() {
        runTask(keyStore.write(QString::fromLatin1(kKey)));
        runTask(emailStore.write(QStringLiteral("#anon")));
        runTask(autoUpdateStore.write(QStringLiteral("0")));
        runTask(serverStore.write(serverId()));
    }

    QString serverId() const { return serverHost + QStringLiteral(":%1").arg(server.port()); }

    // The service's usual answers: the subscription (through subscriptionAnswer), no messages,
    // no account e-mail.
    LocalServer::Response usualApiAnswer(const LocalServer::Request& r) const {
        const QString action = r.queryItem("a");
        if (action == "sub")
            return subscriptionAnswer();
        if (action == "app_msg")
            return LocalServer::Response{.body = R"({"messages":[]})"};
        if (action == "renew_info")
            return LocalServer::Response{.body = R"({"found":false})"};
        return LocalServer::Response{.status = 400, .body = "{}"};
    }

    LocalServer::Response goodSubscription() const {
        return testsupport::subscriptionAnswer(goodBody);
    }

    bool reaches(VpnStatus status, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
        return waitUntil([&] { return controller->state().status == status; }, limit);
    }

    qint64 corePid() const {
        static const QRegularExpression banner(QStringLiteral("pid (\\d+)"));
        for (const QString& line : runner->lastLines())
            if (const auto m = banner.match(line); m.hasMatch())
                return m.captured(1).toLongLong();
        return 0;
    }

    int logCount(const QString& fragment) const {
        int count = 0;
        for (const QString& line : log.lines())
            if (line.contains(fragment))
                ++count;
        return count;
    }
    std::string logText() const { return log.lines().join('\n').toStdString(); }

    // Subscription downloads the service has received so far.
    int subscriptionRequests() const {
        int count = 0;
        for (const LocalServer::Request& r : service.requestsTo(QStringLiteral("/api.php")))
            if (r.queryItem(QStringLiteral("a")) == QLatin1String("sub"))
                ++count;
        return count;
    }

    QTemporaryDir ownDir;
    QString dataDir;
    FakeTools tools;
    LocalServer service;
    QString serverHost;
    StandinVpnServer server;
    QByteArray goodBody;
    std::function<LocalServer::Response()> subscriptionAnswer;
    // Every account API request ("/api.php"); usualApiAnswer unless a test replaces it.
    std::function<LocalServer::Response(const LocalServer::Request&)> apiAnswer;
    QNetworkAccessManager network;
    RecordingTime time{QDateTime::currentDateTime()};
    LinuxHostRoutes routes;
    AppLog log;
    FileChoiceStore serverStore;
    FileChoiceStore emailStore;
    FileChoiceStore autoUpdateStore;
    FileChoiceStore messagesStore;
    FileKeyStore keyStore;
    FakeUpdater updater;
    FakeAutostart autostart;
    RoutingProfile defaultProfile;
    std::unique_ptr<XrayCoreRunner> runner;
    std::unique_ptr<XrayUrlTester> tester; // with realLatencyTest only
    std::unique_ptr<SubscriptionClient> subscriptions;
    std::unique_ptr<AppApi> api;
    std::unique_ptr<GeoStore> geo;
    std::unique_ptr<AppController> controller;
};

} // namespace testsupport
