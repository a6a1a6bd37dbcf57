// The latency tester against the real stand-in core: each endpoint is a local stand-in VPN
// server (an HTTP proxy with a chosen delay or failure) and the probe is a local HTTPS server
// trusted through the test CA. TLS runs end to end between the tester and the probe server;
// the core and the stand-in servers only carry the CONNECT tunnel.
#include "core/xray_config.h"
#include "platform/url_tester.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

VlessEndpoint endpointFor(quint16 port, const QString& host = QStringLiteral("127.0.0.1")) {
    VlessEndpoint endpoint;
    endpoint.uuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
    endpoint.host = host;
    endpoint.port = port;
    endpoint.security = QStringLiteral("reality");
    endpoint.pbk = QStringLiteral("public-key");
    return endpoint;
}

class UrlTesterTest : public ::testing::Test {
protected:
    UrlTesterTest() { probe.route("/generate_204", LocalServer::Response{.status = 204}); }

    XrayUrlTester makeTester(UrlTesterLimits limits = {.startWait = 3000ms, .stepLimit = 1500ms}) {
        return XrayUrlTester(QStringLiteral(QVPN_STANDIN_CORE), runDir.filePath("run"),
                             probe.url("/generate_204"), limits);
    }
    QStringList leftovers() const {
        return QDir(runDir.filePath("run")).entryList({"ping-*"}, QDir::AllEntries);
    }

    LocalServer probe{LocalServer::Scheme::Https};
    QTemporaryDir runDir;
};

TEST_F(UrlTesterTest, KeepsTheBetterOfTwoAttemptsAndNoneForADeadServer) {
    StandinVpnServer fast;
    fast.queueDelays({120, 95});
    StandinVpnServer dead;
    dead.setFailure(StandinVpnServer::Failure::CloseAtOnce);
    auto tester = makeTester();

    const auto results = runTask(tester.test({endpointFor(fast.port()), endpointFor(dead.port())}));
    const QString fastKey = "127.0.0.1:" + QString::number(fast.port());
    const QString deadKey = "127.0.0.1:" + QString::number(dead.port());
    EXPECT_EQ(results.keys(), (QStringList{fastKey, deadKey}));
    ASSERT_TRUE(results.value(fastKey));
    EXPECT_GE(*results.value(fastKey), 95);
    EXPECT_LT(*results.value(fastKey), 120) << "the second, faster attempt counts";
    EXPECT_FALSE(results.value(deadKey));
    EXPECT_EQ(fast.connectionCount(), 2);
    EXPECT_EQ(dead.connectionCount(), 2) << "a failed attempt is tried once more";
    EXPECT_EQ(fast.targets().front(), "127.0.0.1:" + QString::number(probe.port()));
    EXPECT_EQ(probe.requestsTo("/generate_204").size(), 2u);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(UrlTesterTest, OnlyTwoHundredAndTwoHundredFourCountAsAnAnswer) {
    struct Case {
        int status;
        bool answered;
    };
    for (const Case c : {Case{200, true}, Case{204, true}, Case{302, false}, Case{503, false}}) {
        SCOPED_TRACE(c.status);
        probe.route("/generate_204",
                    LocalServer::Response{.status = c.status, .body = c.status == 200 ? "ok" : ""});
        StandinVpnServer server;
        auto tester = makeTester();
        const auto results = runTask(tester.test({endpointFor(server.port())}));
        EXPECT_EQ(results.value(results.keys().value(0)).has_value(), c.answered);
    }
}

TEST_F(UrlTesterTest, AServerRefusingTheTunnelOrNeverAnsweringGivesNone) {
    StandinVpnServer refusing;
    refusing.setFailure(StandinVpnServer::Failure::RefuseStatus, 403);
    StandinVpnServer silent;
    silent.setFailure(StandinVpnServer::Failure::NeverAnswer);
    StandinVpnServer fine;
    auto tester = makeTester({.startWait = 3000ms, .stepLimit = 300ms});
    const auto results = runTask(tester.test(
        {endpointFor(refusing.port()), endpointFor(silent.port()), endpointFor(fine.port())}));
    EXPECT_FALSE(results.value(results.keys()[0]));
    EXPECT_FALSE(results.value(results.keys()[1]));
    EXPECT_TRUE(results.value(results.keys()[2])) << "other endpoints are not affected";
}

TEST_F(UrlTesterTest, EqualEndpointsShareOneKeyAndAnEmptyListStartsNoCore) {
    StandinVpnServer server;
    auto tester = makeTester();
    const auto results =
        runTask(tester.test({endpointFor(server.port()), endpointFor(server.port())}));
    EXPECT_EQ(results.size(), 1);
    EXPECT_TRUE(results.value(results.keys()[0]));

    XrayUrlTester noCore(runDir.filePath("missing/lumivor-core"), runDir.filePath("run"),
                         probe.url("/generate_204"));
    EXPECT_TRUE(runTask(noCore.test({})).isEmpty()) << "a missing core is never started";
}

TEST_F(UrlTesterTest, ACoreThatNeverStartsGivesNoneForAllAndIsEnded) {
    qputenv("STANDIN_CORE_NO_START", "1");
    StandinVpnServer server;
    auto tester = makeTester({.startWait = 300ms});
    QElapsedTimer watch;
    watch.start();
    const auto results = runTask(tester.test({endpointFor(server.port())}));
    qunsetenv("STANDIN_CORE_NO_START");
    EXPECT_FALSE(results.value(results.keys()[0]));
    EXPECT_LT(watch.elapsed(), 2500);
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(UrlTesterTest, ACoreThatCannotStartFailsTheTestAndLeavesNoFolder) {
    XrayUrlTester tester(runDir.filePath("missing/lumivor-core"), runDir.filePath("run"),
                         probe.url("/generate_204"));
    EXPECT_THROW(runTask(tester.test({endpointFor(1)})), std::runtime_error);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(UrlTesterTest, TheTestConfigurationIsWrittenForTheUserOnly) {
    // The folder is gone afterwards, so look while the core runs: a slow server keeps it busy.
    StandinVpnServer slow(300);
    auto tester = makeTester();
    auto running = tester.test({endpointFor(slow.port())});
    ASSERT_TRUE(testsupport::waitUntil([&] { return !leftovers().isEmpty(); }));
    const QString config = runDir.filePath("run/" + leftovers().first() + "/ping.json");
    EXPECT_EQ(QFile::permissions(config) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains('\n')) << "compact JSON";
    runTask(std::move(running));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(UrlTestConfig, OneInboundOutboundAndRulePerEndpointInOrder) {
    const std::vector<VlessEndpoint> endpoints{endpointFor(4001), endpointFor(4002, "203.0.113.9")};
    const auto config = urlTestConfig(endpoints, {50001, 50002});
    nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"({
        "log": {"loglevel": "warning", "access": "none"},
        "inbounds": [
          {"tag": "http-0", "protocol": "http", "listen": "127.0.0.1", "port": 50001},
          {"tag": "http-1", "protocol": "http", "listen": "127.0.0.1", "port": 50002}],
        "outbounds": [],
        "routing": {"rules": [
          {"type": "field", "inboundTag": ["http-0"], "outboundTag": "out-0"},
          {"type": "field", "inboundTag": ["http-1"], "outboundTag": "out-1"}]}
      })");
    expected["outbounds"].push_back(vlessOutbound("out-0", endpoints[0]));
    expected["outbounds"].push_back(vlessOutbound("out-1", endpoints[1]));
    EXPECT_EQ(config.dump(), expected.dump()) << "keys in this order, nothing else";
}

} // namespace
