// The controller over its real collaborators: the subscription and account clients against a
// local HTTPS service, the core runner and latency tester with the stand-in core, stand-in VPN
// servers on loopback, and a fake "ip" so no real route is touched. Timers run on virtual time;
// everything else is real.
#include "core/access_key.h"
#include "core/geo_store.h"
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

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

QByteArray vlessLink(quint16 port, const QString& name) {
    return "vless://6f2c1a5e-0000-4000-8000-000000000001@127.0.0.1:" + QByteArray::number(port) +
           "?security=reality&sni=example.com&pbk=key&sid=ab&type=tcp&flow=xtls-rprx-vision#" +
           QUrl::toPercentEncoding(name);
}

struct RealWorld : ControllerFiles {
    FakeTools tools;
    LocalServer service;
    StandinVpnServer fast{40};
    StandinVpnServer slow{150};
    QNetworkAccessManager network;
    VirtualTime time{QDateTime::currentDateTime()};
    LinuxHostRoutes routes;
    std::unique_ptr<XrayCoreRunner> runner;
    std::unique_ptr<XrayUrlTester> tester;
    std::unique_ptr<SubscriptionClient> subscriptions;
    std::unique_ptr<AppApi> api;
    std::unique_ptr<GeoStore> geo;
    FileKeyStore keyStore{dir.filePath("key.bin")};
    FakeUpdater updater;
    FakeAutostart autostart;
    RoutingProfile defaultProfile;
    std::unique_ptr<AppController> controller;

    RealWorld() {
        tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n"});
        autoUpdateStore.write(QStringLiteral("0"));
        const QByteArray body = vlessLink(fast.port(), "🇩🇪 Frankfurt") + "\n" +
                                vlessLink(slow.port(), "🇳🇱 Amsterdam") + "\n";
        service.route("/api.php", [body](const LocalServer::Request& r) {
            const QString action = r.queryItem("a");
            if (action == "sub") {
                const qint64 expire = QDateTime::currentSecsSinceEpoch() + 20 * 86400;
                return LocalServer::Response{
                    .headers = {{"subscription-userinfo",
                                 "upload=100; download=200; total=1000000; expire=" +
                                     QByteArray::number(expire)}},
                    .body = body.toBase64()};
            }
            if (action == "app_trial")
                return LocalServer::Response{.body = R"({"key":"trial-key-42","free_day":true})"};
            if (action == "app_msg")
                return LocalServer::Response{.body = R"({"messages":[]})"};
            if (action == "renew_info")
                return LocalServer::Response{.body = R"({"found":false})"};
            return LocalServer::Response{.status = 400, .body = "{}"};
        });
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
        const QString runDir = dir.filePath("run");
        runner = std::make_unique<XrayCoreRunner>(coreDir, runDir, routes, network);
        tester = std::make_unique<XrayUrlTester>(QStringLiteral(QVPN_STANDIN_CORE), runDir,
                                                 settings.probeUrl);
        const DeviceInfo device = DeviceInfo::make("machine", "Linux 6.1.0", "test-host", "Linux");
        subscriptions = std::make_unique<SubscriptionClient>(&network, device, time);
        api = std::make_unique<AppApi>(&network, device, settings.apiUrl());
        geo = std::make_unique<GeoStore>(runner->geoDir(), &network);
        defaultProfile = loadRoutingProfileFile(QStringLiteral(QVPN_SOURCE_DIR) +
                                                "/assets/default_routing.json");

        ControllerDeps deps;
        deps.api = api.get();
        deps.keyStore = &keyStore;
        fill(deps);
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
        XrayUrlTester* latency = tester.get();
        deps.urlTest = [latency](std::vector<VlessEndpoint> e) { return latency->test(e); };
        const RoutingProfile fallback = defaultProfile;
        deps.buildConfig = [fallback](std::vector<VlessEndpoint> e, RoutingProfile p) {
            return buildConfig(e, p, fallback);
        };
        deps.openUrl = [](QUrl) -> QCoro::Task<> { co_return; };
        deps.notifyMessage = [](AppMessage) -> QCoro::Task<> { co_return; };
        deps.clock = &time;
        deps.timers = &time;
        controller = std::make_unique<AppController>(deps);
    }

    ~RealWorld() {
        runTask(runner->stop());
        setServiceSettings(ServiceSettings::defaults());
    }

    bool reaches(VpnStatus status, std::chrono::milliseconds limit = 8s) {
        return waitUntil([&] { return controller->state().status == status; }, limit);
    }

    // The traffic poll runs on virtual time; the counters it reads are the real core's.
    bool countersRise() {
        const qint64 before = controller->state().rx + controller->state().tx;
        for (int i = 0; i < 20; ++i) {
            time.advance(2s);
            if (waitUntil([&] { return controller->state().rx + controller->state().tx > before; },
                          250ms))
                return true;
        }
        return false;
    }

    qint64 corePid() const {
        static const QRegularExpression banner(QStringLiteral("pid (\\d+)"));
        for (const QString& line : runner->lastLines())
            if (const auto m = banner.match(line); m.hasMatch())
                return m.captured(1).toLongLong();
        return 0;
    }
};

} // namespace

TEST(ControllerWithRealParts, TrialConnectSwitchServerSurviveACrashAndSwitchOff) {
    RealWorld world;
    AppController& c = *world.controller;

    // First start without a key: the service grants a trial day.
    runTask(c.init());
    ASSERT_TRUE(waitUntil([&] { return c.state().status == VpnStatus::off; }, 8s))
        << world.log.lines().join('\n').toStdString();
    EXPECT_TRUE(c.state().anon);
    EXPECT_EQ(runTask(world.keyStore.read()), QStringLiteral("trial-key-42"));
    ASSERT_EQ(c.state().servers.size(), 3u); // "auto" and the two servers
    EXPECT_EQ(c.selected()->id, QStringLiteral("auto"));

    // Connect to the automatic entry: the faster server is measured and put first.
    runTask(c.toggle(), 20s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected)) << world.log.lines().join('\n').toStdString();
    const QString fastId = QStringLiteral("127.0.0.1:%1").arg(world.fast.port());
    EXPECT_TRUE(
        world.log.lines().join('\n').contains(QStringLiteral("Стартовая точка: ") + fastId));
    EXPECT_TRUE(world.countersRise());

    // Another entry while connected: reconnect through it.
    const QString slowId = QStringLiteral("127.0.0.1:%1").arg(world.slow.port());
    const qint64 firstPid = world.corePid();
    runTask(c.select(slowId), 20s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected));
    EXPECT_TRUE(waitUntil([&] { return world.corePid() != 0 && world.corePid() != firstPid; }));
    EXPECT_EQ(runTask(world.serverStore.read()), slowId);

    // The core dies: noServer, a retry after 5 s, connected again.
    const qint64 pid = world.corePid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(world.reaches(VpnStatus::noServer));
    EXPECT_TRUE(world.log.lines().join('\n').contains(QStringLiteral("Ядро остановилось")));
    world.time.advance(5s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected, 15s))
        << world.log.lines().join('\n').toStdString();
    EXPECT_TRUE(world.countersRise());

    // Off: the core ends and nothing is left running.
    runTask(c.toggle(), 10s);
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_FALSE(world.runner->isRunning());
    // Loopback servers never get host routes.
    for (const auto& call : world.tools.calls("ip"))
        EXPECT_FALSE(call.arguments.join(' ').contains(QStringLiteral("127.0.0.1")));
}
