// The program's core runner through the real helper: the helper started by the test as root in
// a private network namespace (a veth uplink with a default gateway), the stand-in core as its
// core under an unused uid, the runner in this process as the tunnel's owner.
#include "core/routing_profile.h"
#include "core/xray_config.h"
#include "platform/helper_core_runner.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// The uid and gid given to the helper for the core; no account is expected to own it.
constexpr uid_t kCoreUid = 61244;
const QString kServer = QStringLiteral("203.0.113.9");

// Returns stdout followed by stderr; the exit status is ignored, which is why SetUp looks for an
// echoed "ready".
QString run(const QString& command) {
    QProcess shell;
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    shell.waitForFinished(10000);
    return QString::fromLocal8Bit(shell.readAllStandardOutput() + shell.readAllStandardError());
}

// Empty when the server has no /32 route, otherwise the route line.
QString routeToServer() {
    return run(QStringLiteral("ip -4 route show %1/32").arg(kServer)).trimmed();
}

nlohmann::ordered_json programConfig() {
    VlessEndpoint server;
    server.uuid = "11111111-2222-3333-4444-555555555555";
    server.host = kServer;
    server.security = "reality";
    server.sni = "www.example.com";
    server.pbk = "PBK";
    server.sid = "ab12";
    const RoutingProfile profile = RoutingProfile::fromJson(nlohmann::json::parse(R"({
        "ProxySites": ["geosite:youtube"], "DirectIp": ["geoip:ru"], "RemoteDNSIP": "9.9.9.9",
        "DomesticDNSIP": "77.88.8.1", "DomainStrategy": "AsIs", "GlobalProxy": true})"));
    // The geosite and geoip matchers make the core need both geo files, which SetUp creates under
    // userRun()/geo.
    return buildConfig({server}, profile, profile);
}

class HelperEndToEnd : public testing::Test {
protected:
    // Same namespace and veth uplink as the daemon test; "ready" is echoed only if every step of
    // the `&&` chain succeeded.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (the helper in a private network namespace)";
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace";
        if (!run(QStringLiteral("ip link set lo up && ip link add qv0 type veth peer name qv1 && "
                                "ip addr add 10.78.0.2/24 dev qv0 && ip link set qv0 up && "
                                "ip link set qv1 up && ip route add default via 10.78.0.1 dev qv0 "
                                "&& echo ready"))
                 .contains(QStringLiteral("ready")))
            GTEST_SKIP() << "cannot set up the namespace's uplink";
        // Opened to 0755 so the core user can reach paths inside the folder.
        ASSERT_TRUE(folder_.isValid());
        ::chmod(QFile::encodeName(folder_.path()).constData(), 0755);
        // The user's geo files, where the runner tells the helper to read them.
        QDir().mkpath(userRun() + QStringLiteral("/geo"));
        for (const char* name : {"geoip.dat", "geosite.dat"}) {
            QFile file(userRun() + QStringLiteral("/geo/") + QLatin1String(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("geo data");
        }
        // Started here, so every test begins with a helper already listening.
        startHelper();
    }

    void TearDown() override {
        // The runner goes first, so its connection closes before the helper is terminated; the
        // helper gets 10 s after SIGTERM, then SIGKILL.
        runner_.reset();
        if (helper_.state() != QProcess::NotRunning) {
            helper_.terminate();
            if (!helper_.waitForFinished(10000))
                helper_.kill();
            helper_.waitForFinished(3000);
        }
        // The namespace, with every route in it, goes with this test process.
    }

    void startHelper() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("STANDIN_CORE_NO_ADAPTER"), QStringLiteral("1"));
        helper_.setProcessEnvironment(environment);
        helper_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper_.start(QStringLiteral(QVPN_HELPER),
                      {QStringLiteral("--socket"), socket(), QStringLiteral("--run-dir"),
                       folder_.filePath(QStringLiteral("helper-run")), QStringLiteral("--core"),
                       QStringLiteral(QVPN_STANDIN_CORE), QStringLiteral("--core-uid"),
                       QString::number(kCoreUid), QStringLiteral("--core-gid"),
                       QString::number(kCoreUid), QStringLiteral("--config"),
                       folder_.filePath(QStringLiteral("none.conf"))});
        ASSERT_TRUE(helper_.waitForStarted(5000));
        // The helper is taken to be listening once its socket shows up.
        ASSERT_TRUE(waitUntil([this] { return helperSocketPresent(socket()); }, 10s))
            << "the helper never listened";
    }

    QString socket() const { return folder_.filePath(QStringLiteral("helper.sock")); }
    QString userRun() const { return folder_.filePath(QStringLiteral("user-run")); }

    // Replaces any earlier runner, destroying it and its connection, clears the recorded events
    // and records every coreEvent of the new one.
    HelperCoreRunner& newRunner() {
        runner_ = std::make_unique<HelperCoreRunner>(socket(), userRun(),
                                                     QStringLiteral(QVPN_STANDIN_CORE), network_);
        events_.clear();
        QObject::connect(runner_.get(), &CoreRunner::coreEvent,
                         [this](const CoreEvent& event) { events_.push_back(event); });
        return *runner_;
    }

    // True when any recorded event holds the Event alternative.
    template <typename Event> bool sawEvent() const {
        return std::any_of(events_.begin(), events_.end(),
                           [](const CoreEvent& e) { return std::holds_alternative<Event>(e); });
    }

    pid_t corePid() const {
        QFile record(folder_.filePath(QStringLiteral("helper-run/core.pid")));
        // First space-separated field of the helper's core.pid; 0 when the file is missing.
        return record.open(QIODevice::ReadOnly) ? record.readAll().split(' ').value(0).toInt() : 0;
    }

    QTemporaryDir folder_;
    QProcess helper_;
    // Given to the runner by reference; declared before runner_, so it is destroyed after the
    // runner.
    QNetworkAccessManager network_;
    std::unique_ptr<HelperCoreRunner> runner_;
    std::vector<CoreEvent> events_;
};

// Connect, the core's counters, a crash of the core and the reconnection after it, disconnect.
TEST_F(HelperEndToEnd, ConnectCrashReconnectAndDisconnectThroughTheHelper) {
    HelperCoreRunner& runner = newRunner();
    runTask(runner.start(programConfig(), {kServer}));
    ASSERT_TRUE(waitUntil([&] { return sawEvent<CoreStarted>(); }, 5s));
    EXPECT_TRUE(routeToServer().contains(QStringLiteral("via 10.78.0.1"))) << routeToServer().toStdString();
    // traffic() is retried until it returns a value, within 3 s.
    EXPECT_TRUE(waitUntil([&] { return runTask(runner.traffic()).has_value(); }, 3s))
        << "the core's counters are read on its metrics port";
    EXPECT_FALSE(runner.lastLines().isEmpty());

    const pid_t core = corePid();
    ASSERT_GT(core, 0);
    ::kill(core, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return sawEvent<CoreExited>(); }, 5s));
    EXPECT_FALSE(runner.isRunning());

    events_.clear();
    runTask(runner.start(programConfig(), {kServer}));
    ASSERT_TRUE(waitUntil([&] { return sawEvent<CoreStarted>(); }, 5s));
    // A new core, not the killed one.
    EXPECT_NE(corePid(), core);

    runTask(runner.stop());
    EXPECT_FALSE(runner.isRunning());
    EXPECT_EQ(routeToServer(), QString()) << "the host route goes with the core";
    // Leaves time for a late exit event to arrive before checking that none did.
    QTest::qWait(200);
    EXPECT_FALSE(sawEvent<CoreExited>()) << "a requested stop is not an exit";
}

// The program ended without switching off: the tunnel stays, and the next start adopts it.
TEST_F(HelperEndToEnd, ATunnelLeftByAProgramThatEndedIsAdoptedAndEndedByTheNext) {
    runTask(newRunner().start(programConfig(), {kServer}));
    ASSERT_TRUE(waitUntil([&] { return sawEvent<CoreStarted>(); }, 5s));
    const pid_t core = corePid();
    // Destroyed without stop(), as if the program had been killed.
    runner_.reset(); // the program was killed

    HelperCoreRunner& next = newRunner();
    // killLeftovers on a tunnel owned by this same user adopts it: running, with its metrics port
    // and last lines.
    runTask(next.killLeftovers());
    EXPECT_TRUE(next.isRunning());
    EXPECT_TRUE(next.metricsPort().has_value());
    EXPECT_FALSE(next.lastLines().isEmpty());
    EXPECT_EQ(corePid(), core) << "adopted, not restarted";
    EXPECT_FALSE(routeToServer().isEmpty());

    runTask(next.stop());
    EXPECT_FALSE(next.isRunning());
    EXPECT_EQ(routeToServer(), QString());
}

} // namespace
