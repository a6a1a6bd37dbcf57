// No secret leaves the places made for it. A whole run with real parts (the controller over the
// real account and subscription clients against a local HTTPS service, the real latency tester
// and runner with the stand-in core, the real log and stores) goes through a trial, an e-mail
// login, a connection to the automatic entry, a core crash and its reconnection, and the saving
// of the logs; then everything the program wrote or showed is searched for the keys, the server
// UUIDs and the unmasked e-mail address.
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
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Distinctive values, so that any copy of one, whole, is found.
const QString kTrialKey = QStringLiteral("TrialKey-7f3e9a1c5b2d4e60");
const QString kLoginKey = QStringLiteral("LoginKey-c0ffee1234abcd99");
const QString kEmail = QStringLiteral("secret.person.8842@mailbox-example.org");
const QString kCode = QStringLiteral("493817");
// Each key's subscription has servers of its own.
const QStringList kTrialUuids = {QStringLiteral("a1b2c3d4-1111-4aaa-8bbb-7ee1a1a1a001"),
                                 QStringLiteral("a1b2c3d4-2222-4aaa-8bbb-7ee1a1a1a002")};
const QStringList kLoginUuids = {QStringLiteral("b5c6d7e8-3333-4ccc-9ddd-7ee1b2b2b003"),
                                 QStringLiteral("b5c6d7e8-4444-4ccc-9ddd-7ee1b2b2b004")};

QByteArray vlessLink(const QString& uuid, quint16 port, const QString& name) {
    return "vless://" + uuid.toUtf8() + "@127.0.0.1:" + QByteArray::number(port) +
           "?security=reality&sni=example.com&pbk=key&sid=ab&type=tcp&flow=xtls-rprx-vision#" +
           QUrl::toPercentEncoding(name);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One place the program wrote or showed, and which secrets it must not hold.
struct Exhibit {
    QString name;
    QByteArray text;
};

// The secrets found in `text`, by name. Percent-encoded and JSON-escaped copies count too.
QStringList secretsIn(const QByteArray& text, const QStringList& secrets) {
    QStringList found;
    for (const QString& secret : secrets) {
        const QByteArray plain = secret.toUtf8();
        const QByteArray encoded = QUrl::toPercentEncoding(secret);
        if (text.contains(plain) || text.contains(encoded) ||
            QString::fromUtf8(text).contains(secret, Qt::CaseInsensitive))
            found << secret;
    }
    return found;
}

// The controller as the program wires it, over real parts, with two stand-in VPN servers behind
// each key so the automatic entry is chosen by a real latency test.
struct SecretsWorld {
    SecretsWorld()
        : dataDir(root.path() + "/Lumivor"), log(dataDir + "/app.log"),
          serverStore(dataDir + "/server.txt"), emailStore(dataDir + "/email.txt"),
          autoUpdateStore(dataDir + "/autoupdate.txt"), messagesStore(dataDir + "/messages.txt"),
          keyStore(dataDir + "/key.bin") {
        QDir().mkpath(dataDir);
        tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n"});
        service.route("/api.php", [this](const LocalServer::Request& r) { return answer(r); });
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
        tester = std::make_unique<XrayUrlTester>(runner->coreExecutable(), dataDir + "/run",
                                                 settings.probeUrl);
        const DeviceInfo device = DeviceInfo::make("machine", "Linux 6.1.0", "test-host", "Linux");
        subscriptions = std::make_unique<SubscriptionClient>(&network, device, time);
        api = std::make_unique<AppApi>(&network, device, settings.apiUrl());
        geo = std::make_unique<GeoStore>(runner->geoDir(), &network);
        const RoutingProfile profile = loadRoutingProfileFile(QStringLiteral(QVPN_SOURCE_DIR) +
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
        deps.defaultProfile = profile;
        SubscriptionClient* client = subscriptions.get();
        deps.fetchSubscription = [client](QString key) { return client->fetch(key); };
        GeoStore* geoStore = geo.get();
        deps.ensureGeo = [geoStore](RoutingProfile p, std::chrono::seconds age) {
            return geoStore->ensureFresh(p, age);
        };
        XrayUrlTester* latency = tester.get();
        deps.urlTest = [latency](std::vector<VlessEndpoint> endpoints) {
            return latency->test(endpoints);
        };
        deps.buildConfig = [profile](std::vector<VlessEndpoint> e, RoutingProfile p) {
            return buildConfig(e, p, profile);
        };
        deps.openUrl = [](QUrl) -> QCoro::Task<> { co_return; };
        deps.notifyMessage = [](AppMessage) -> QCoro::Task<> { co_return; };
        deps.clock = &time;
        deps.timers = &time;
        controller = std::make_unique<AppController>(deps);
    }

    ~SecretsWorld() {
        try {
            runTask(runner->stop());
        } catch (...) {
        }
        setServiceSettings(ServiceSettings::defaults());
    }

    bool reaches(VpnStatus status, std::chrono::milliseconds limit = 20s) {
        return waitUntil([&] { return controller->state().status == status; }, limit);
    }

    qint64 corePid() const {
        static const QRegularExpression banner(QStringLiteral("pid (\\d+)"));
        for (const QString& line : runner->lastLines())
            if (const auto m = banner.match(line); m.hasMatch())
                return m.captured(1).toLongLong();
        return 0;
    }

    QStringList allSecrets() const {
        return QStringList{kTrialKey, kLoginKey, kEmail} + kTrialUuids + kLoginUuids;
    }

    std::string logText() const { return log.lines().join('\n').toStdString(); }

    QTemporaryDir root;
    QString dataDir;
    FakeTools tools;
    LocalServer service;
    StandinVpnServer fast{5};
    StandinVpnServer slow{40};
    QNetworkAccessManager network;
    VirtualTime time;
    LinuxHostRoutes routes;
    AppLog log;
    FileChoiceStore serverStore;
    FileChoiceStore emailStore;
    FileChoiceStore autoUpdateStore;
    FileChoiceStore messagesStore;
    FileKeyStore keyStore;
    FakeUpdater updater;
    FakeAutostart autostart;
    std::unique_ptr<XrayCoreRunner> runner;
    std::unique_ptr<XrayUrlTester> tester;
    std::unique_ptr<SubscriptionClient> subscriptions;
    std::unique_ptr<AppApi> api;
    std::unique_ptr<GeoStore> geo;
    std::unique_ptr<AppController> controller;

private:
    LocalServer::Response answer(const LocalServer::Request& r) {
        const QString action = r.queryItem("a");
        const QString key = r.queryItem("k");
        if (action == "sub") {
            const QStringList* uuids = key == kTrialKey   ? &kTrialUuids
                                       : key == kLoginKey ? &kLoginUuids
                                                          : nullptr;
            if (!uuids)
                return LocalServer::Response{.status = 404, .body = "{}"};
            const qint64 expire = QDateTime::currentSecsSinceEpoch() + 20 * 86400;
            const QByteArray body = vlessLink((*uuids)[0], fast.port(), "🇩🇪 Frankfurt") + "\n" +
                                    vlessLink((*uuids)[1], slow.port(), "🇩🇪 Frankfurt") + "\n";
            return LocalServer::Response{
                .headers = {{"subscription-userinfo",
                             "upload=100; download=200; total=1000000; expire=" +
                                 QByteArray::number(expire)}},
                .body = body.toBase64()};
        }
        if (action == "app_trial")
            return LocalServer::Response{.body = R"({"key":")" + kTrialKey.toUtf8() +
                                                 R"(","free_day":true})"};
        if (action == "app_code")
            return LocalServer::Response{.body = R"({"ok":true})"};
        if (action == "app_login") {
            const auto body = nlohmann::json::parse(r.body.toStdString(), nullptr, false);
            if (body.is_object() && body.value("email", "") == kEmail.toStdString() &&
                body.value("code", "") == kCode.toStdString())
                return LocalServer::Response{.body = R"({"key":")" + kLoginKey.toUtf8() + R"("})"};
            return LocalServer::Response{.status = 403, .body = R"({"error":"bad code"})"};
        }
        if (action == "renew_info") {
            if (key == kLoginKey)
                return LocalServer::Response{.body = R"({"found":true,"email":")" +
                                                     kEmail.toUtf8() + R"("})"};
            return LocalServer::Response{.body = R"({"found":false})"};
        }
        if (action == "app_msg")
            return LocalServer::Response{.body = R"({"messages":[]})"};
        return LocalServer::Response{.status = 400, .body = "{}"};
    }
};

} // namespace

TEST(SecretScan, AWholeRunLeavesNoKeyServerUuidOrEmailInWhatItWritesOrShows) {
    SecretsWorld world;
    std::vector<Exhibit> shown; // what the screen or the support path showed along the way

    // First start: no key, so a trial is fetched.
    runTask(world.controller->init(), 30s);
    ASSERT_TRUE(
        waitUntil([&] { return world.controller->state().maskedKey == maskKey(kTrialKey); }, 15s))
        << world.logText();
    ASSERT_TRUE(waitUntil([&] { return world.controller->state().servers.size() == 3; }, 15s))
        << world.logText(); // "auto" and the two servers
    shown.push_back({"configuration summary (trial)", world.controller->configSummary().toUtf8()});

    // An e-mail login replaces the trial key with the account's.
    EXPECT_EQ(runTask(world.controller->requestCode(kEmail), 15s), std::nullopt);
    const std::optional<QString> loginError =
        runTask(world.controller->loginWithCode(kEmail, kCode), 30s);
    ASSERT_EQ(loginError, std::nullopt) << loginError.value_or("").toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            const AppState& s = world.controller->state();
            return s.maskedKey == maskKey(kLoginKey) && s.email.has_value() &&
                   s.servers.size() == 3;
        },
        15s))
        << world.logText();

    // Connect to the automatic entry: a latency test of its two endpoints picks one.
    ASSERT_TRUE(world.controller->state().servers.front().isAuto);
    runTask(world.controller->toggle(), 60s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected, 30s)) << world.logText();
    runTask(world.controller->pingAll(), 60s);
    shown.push_back(
        {"configuration summary (connected)", world.controller->configSummary().toUtf8()});

    // The core crashes; the retry brings the tunnel back with a new core.
    const qint64 firstCore = world.corePid();
    ASSERT_GT(firstCore, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(firstCore), SIGKILL), 0);
    ASSERT_TRUE(
        waitUntil([&] { return world.controller->state().status != VpnStatus::connected; }, 10s))
        << world.logText();
    ASSERT_TRUE(waitUntil(
        [&] {
            world.time.advance(1s);
            return world.controller->state().status == VpnStatus::connected &&
                   world.corePid() != firstCore && world.corePid() > 0;
        },
        60s))
        << world.logText();
    shown.push_back(
        {"configuration summary (reconnected)", world.controller->configSummary().toUtf8()});

    // Saving the logs for support: the app log's lines, then the core log's text.
    const QString saved = world.root.filePath("saved-logs.txt");
    {
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(world.log.lines().join('\n').toUtf8() + "\n\n");
        file.write(readAll(world.controller->coreLogFile()));
    }

    // The configuration the running core reads is the one file that must hold the server's
    // UUID; no key or e-mail belongs there, and only the user may read it.
    const QString coreConfig = world.runner->configFile();
    const QByteArray config = readAll(coreConfig);
    ASSERT_FALSE(config.isEmpty());
    // The scan finds what is there: the proof that it would catch a leak.
    EXPECT_FALSE(secretsIn(config, kLoginUuids).isEmpty());
    EXPECT_EQ(secretsIn(config, {kTrialKey, kLoginKey, kEmail}), QStringList());
    EXPECT_EQ(QFileInfo(coreConfig).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                   QFileDevice::WriteOther),
              0);
    // The key file holds the key, readable by the user only.
    const QString keyFile = world.keyStore.file();
    EXPECT_EQ(secretsIn(readAll(keyFile), {kLoginKey}), QStringList{kLoginKey});
    EXPECT_EQ(QFileInfo(keyFile).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                   QFileDevice::WriteOther),
              0);

    // Everything else: the logs, every other file in the data and run folders, what was shown,
    // the saved log file.
    std::vector<Exhibit> exhibits = shown;
    exhibits.push_back({"app log lines", world.log.lines().join('\n').toUtf8()});
    exhibits.push_back({"saved log file", readAll(saved)});
    QFileDevice::Permissions emailFileMode;
    bool sawAppLog = false;
    bool sawCoreLog = false;
    QDirIterator files(world.dataDir, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString canonical = QFileInfo(path).canonicalFilePath();
        sawAppLog |= canonical == QFileInfo(world.log.file()).canonicalFilePath();
        sawCoreLog |= canonical == QFileInfo(world.runner->logFile()).canonicalFilePath();
        if (canonical == QFileInfo(coreConfig).canonicalFilePath())
            continue;
        QByteArray text = readAll(path);
        if (canonical == QFileInfo(keyFile).canonicalFilePath()) {
            // The key file may hold the current key only.
            exhibits.push_back({path, text.replace(kLoginKey.toUtf8(), QByteArray())});
            continue;
        }
        if (canonical == QFileInfo(world.emailStore.file()).canonicalFilePath()) {
            // The account's e-mail is stored by design (it is shown, masked, at the next start
            // without asking the service); it may hold that address only.
            emailFileMode = QFileInfo(path).permissions();
            exhibits.push_back({path, text.replace(kEmail.toUtf8(), QByteArray())});
            continue;
        }
        exhibits.push_back({path, text});
    }
    // The stored e-mail is readable by the user only, like the key file.
    EXPECT_EQ(emailFileMode & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
        << std::hex << int(emailFileMode);
    EXPECT_TRUE(sawAppLog) << "app.log was not written";
    EXPECT_TRUE(sawCoreLog) << "core.log was not written";
    EXPECT_FALSE(readAll(world.runner->logFile()).isEmpty());

    for (const Exhibit& exhibit : exhibits)
        EXPECT_EQ(secretsIn(exhibit.text, world.allSecrets()), QStringList())
            << exhibit.name.toStdString() << ":\n"
            << exhibit.text.left(4000).toStdString();

    // The run really went through its steps (the log tells them, masked).
    const QString logText = world.log.lines().join('\n');
    EXPECT_TRUE(logText.contains(maskKey(kLoginKey))) << logText.toStdString();
}
