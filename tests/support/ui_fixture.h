#pragma once

// A real AppController over the fakes of fake_services.h and virtual time, for screen tests
// and the gallery. The service's answers are scripted through the public fields; helpers drive
// the controller into the states the screens show (connected, pinging, expired, ...).

#include "state/app_controller.h"
#include "support/fake_services.h"
#include "support/run_task.h"
#include "support/virtual_time.h"
#include "ui/home_screen.h"

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace uifixture {

inline VlessEndpoint endpoint(const QString& host, int port, const QString& name) {
    VlessEndpoint e;
    e.uuid = QStringLiteral("00000000-0000-0000-0000-000000000001");
    e.host = host;
    e.port = port;
    e.name = name;
    e.security = QStringLiteral("reality");
    return e;
}

// Three servers that give the list "Самый быстрый", Frankfurt, Amsterdam, Helsinki.
inline std::vector<VlessEndpoint> threeServers() {
    return {endpoint(QStringLiteral("10.0.0.1"), 443, QString::fromUtf8("🇩🇪 Франкфурт")),
            endpoint(QStringLiteral("10.0.0.2"), 443, QString::fromUtf8("🇳🇱 Амстердам")),
            endpoint(QStringLiteral("10.0.0.3"), 8443, QString::fromUtf8("🇫🇮 Хельсинки"))};
}

// `count` servers with cycling flags, for large lists.
inline std::vector<VlessEndpoint> manyServers(int count) {
    static const char* const flags[] = {"🇩🇪", "🇳🇱", "🇫🇮", "🇸🇪", "🇷🇺", "🇺🇸"};
    std::vector<VlessEndpoint> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i)
        list.push_back(endpoint(
            QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256), 443,
            QString::fromUtf8(flags[i % 6]) + QStringLiteral(" Сервер ") + QString::number(i + 1)));
    return list;
}

struct Fixture;
inline QCoro::Task<SubscriptionInfo> fetch(Fixture* f, QString key);
inline QCoro::Task<LatencyResults> urlTest(Fixture* f, std::vector<VlessEndpoint> endpoints);
inline QCoro::Task<> noGeo(RoutingProfile, std::chrono::seconds) {
    co_return;
}
inline QCoro::Task<std::vector<VlessEndpoint>> sameEndpoints(std::vector<VlessEndpoint> list) {
    co_return list;
}
inline QCoro::Task<> recordUrl(Fixture* f, QUrl url);
inline QCoro::Task<> noNotify(AppMessage) {
    co_return;
}

struct Fixture : ControllerFiles {
    VirtualTime time{QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0))};
    FakeKeyStore keyStore;
    FakeApi api;
    FakeUpdater updater;
    FakeAutostart autostart;
    FakeRunner runner;

    // What the subscription download answers; throw SubscriptionException for a failure.
    std::vector<VlessEndpoint> endpoints = threeServers();
    std::optional<QDateTime> expireAt = time.now().addDays(20);
    bool trial = false;
    std::function<SubscriptionInfo(const QString&)> subscription;
    Latch* fetchLatch = nullptr;
    // Latency answers by endpoint identity; missing ones do not answer.
    std::map<QString, int> latency;
    Latch* urlTestLatch = nullptr;
    std::vector<QUrl> opened;
    // No browser can open an address (the opener throws, as the program's does).
    bool browserFails = false;
    std::unique_ptr<AppController> controller;

    Fixture() {
        // Every default server answers its latency test (the automatic entry can connect).
        latency = {{QStringLiteral("10.0.0.1:443"), 87},
                   {QStringLiteral("10.0.0.2:443"), 140},
                   {QStringLiteral("10.0.0.3:8443"), 95}};
        api.onTariffs = [] { return AppController::fallbackTariffs(); };
        api.onTrial = [] { return LoginResult{true, QStringLiteral("trialkey42")}; };
    }

    SubscriptionInfo answer() const {
        SubscriptionInfo info;
        info.trial = trial;
        info.endpoints = endpoints;
        info.expireAt = expireAt;
        info.used = 1 << 20;
        info.total = 0;
        return info;
    }

    AppController& make() {
        ControllerDeps deps;
        deps.api = &api;
        deps.keyStore = &keyStore;
        fill(deps);
        deps.updater = &updater;
        deps.autostart = &autostart;
        deps.runner = &runner;
        deps.coreLogFile = dir.filePath(QStringLiteral("run/core.log"));
        deps.fetchSubscription = [this](QString key) { return fetch(this, key); };
        deps.ensureGeo = noGeo;
        deps.urlTest = [this](std::vector<VlessEndpoint> list) { return urlTest(this, list); };
        deps.buildConfig = [](std::vector<VlessEndpoint>, RoutingProfile) {
            return nlohmann::ordered_json::object();
        };
        deps.openUrl = [this](QUrl url) { return recordUrl(this, url); };
        deps.notifyMessage = noNotify;
        deps.resolveEndpoints = sameEndpoints;
        deps.clock = &time;
        deps.timers = &time;
        controller = std::make_unique<AppController>(deps);
        return *controller;
    }

    // The controller after init with a stored key (none: first start, a trial is requested).
    // `anon` stores the key as a trial day without login.
    AppController& started(std::optional<QString> key = QStringLiteral("key12345"),
                           bool anon = false) {
        keyStore.key = key;
        if (anon)
            emailStore.write(QStringLiteral("#anon"));
        make();
        testsupport::runTask(controller->init());
        settle();
        return *controller;
    }

    // Lets queued events (core start reports, detached work) run.
    void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    void advance(std::chrono::milliseconds by) {
        time.advance(by);
        settle();
    }

    // Switches the tunnel on and waits for the core's start report.
    void connect() {
        // The automatic entry needs at least one endpoint that answers its latency test.
        if (endpoints != threeServers())
            for (const VlessEndpoint& e : endpoints)
                latency[e.identity()] = 60;
        testsupport::runTask(controller->toggle());
        testsupport::waitUntil(
            [this] { return controller->state().status == VpnStatus::connected; },
            std::chrono::seconds(2));
    }

    // Traffic counters as the next poll reads them.
    void traffic(qint64 down, qint64 up) {
        runner.counters = ProxyTraffic{down, up};
        testsupport::runTask(controller->pollTraffic());
    }
};

inline QCoro::Task<SubscriptionInfo> fetch(Fixture* f, QString key) {
    co_await passLatch(f->fetchLatch);
    if (f->subscription)
        co_return f->subscription(key);
    co_return f->answer();
}

inline QCoro::Task<LatencyResults> urlTest(Fixture* f, std::vector<VlessEndpoint> endpoints) {
    co_await passLatch(f->urlTestLatch);
    LatencyResults result;
    for (const VlessEndpoint& e : endpoints) {
        const auto it = f->latency.find(e.identity());
        result.set(e.identity(),
                   it == f->latency.end() ? std::nullopt : std::optional<int>(it->second));
    }
    co_return result;
}

inline QCoro::Task<> recordUrl(Fixture* f, QUrl url) {
    if (f->browserFails)
        throw std::runtime_error("no browser");
    f->opened.push_back(url);
    co_return;
}

inline QCoro::Task<> recordDays(std::vector<std::optional<int>>* into, std::optional<int> days) {
    into->push_back(days);
    co_return;
}

// Records what showTariffs is asked to open while it lives (in place of the dialog).
struct TariffRecorder {
    std::vector<std::optional<int>> days;
    TariffsOpener previous;
    TariffRecorder() {
        previous = setTariffsOpener([this](QWidget*, AppController*, std::optional<int> d) {
            return recordDays(&days, d);
        });
    }
    ~TariffRecorder() { setTariffsOpener(previous); }
    TariffRecorder(const TariffRecorder&) = delete;
    TariffRecorder& operator=(const TariffRecorder&) = delete;
};

// Renders a widget to an image at a device pixel ratio, for pixel checks.
inline QImage grab(QWidget& widget, double ratio = 1.0) {
    QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren); // no window background
    return image;
}

} // namespace uifixture
