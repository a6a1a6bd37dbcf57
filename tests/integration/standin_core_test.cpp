// The stand-in core keeps the contract the runner and the tester rely on; these run it as a
// real child process.
#include "core/process.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// A free port from 10000-19999: below the range the system hands out by itself (32768 and up),
// which any outgoing connection on a busy machine may take before the core binds the port, and
// below 20000 and up, where the programs' own pickers (the latency tester's, running in parallel
// tests) look.
quint16 freePort() {
    // Random ports in 10000–19999 are tried by binding a probe on localhost; a port that binds is
    // returned once the probe goes out of scope and closes, so the core can bind it next.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(10000, 20000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    // After 1000 ports that would not bind, the system picks one by listening on port 0; that port
    // lies outside the preferred range.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Every call writes the same config.json in `dir` and truncates it, so the core always reads the
// last text written.
QString writeConfig(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath("config.json");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return path;
}

// Starts the stand-in core on `config` and waits for its start line; `output` gets what it
// printed meanwhile.
bool startCore(QProcess& core, const QTemporaryDir& dir, const nlohmann::ordered_json& config,
               QByteArray& output) {
    // The configuration is serialized in insertion order and the core is started without waiting
    // for it to finish.
    core.start(QStringLiteral(QVPN_STANDIN_CORE),
               {"run", "-c", writeConfig(dir, QByteArray::fromStdString(config.dump()))});
    // Standard output and error are polled together and kept in `output`, so the caller can print
    // everything the core said when "started" never comes.
    return waitUntil([&] {
        output += core.readAllStandardOutput() + core.readAllStandardError();
        return output.contains("started");
    });
}

// The core runs to completion, with a 5-second timeout and any extra environment, through
// runProcess. It is meant for configurations that should make the core exit on its own.
ProcessResult runCore(const QString& config, QMap<QString, QString> env = {}) {
    return runTask(runProcess({.program = QStringLiteral(QVPN_STANDIN_CORE),
                               .arguments = {"run", "-c", config},
                               .environment = env,
                               .timeout = 5000ms}));
}

// The reply is owned here and deleted when the coroutine ends. co_await resumes once the reply has
// finished, so readAll returns the whole body.
QCoro::Task<QByteArray> fetch(QNetworkAccessManager* manager, QUrl url) {
    std::unique_ptr<QNetworkReply> reply(manager->get(QNetworkRequest(url)));
    co_await reply.get();
    co_return reply->readAll();
}

// Each case pairs a configuration with a piece of the reason the core must print on standard
// error.
TEST(StandinCore, RefusesConfigurationsItCannotRunWithAReason) {
    QTemporaryDir dir;
    struct Case {
        const char* config;
        const char* reason;
    };
    // The geo rule case points XRAY_LOCATION_ASSET at the temporary folder, which holds only
    // config.json, so the geo data the rule needs cannot be found.
    const Case cases[] = {
        {"{not json", "parse error"},
        {R"({"outbounds":[{"protocol":"freedom"}]})", "\"inbounds\" is missing or empty"},
        {R"({"inbounds":[{"protocol":"tun"}],"outbounds":[]})", "\"outbounds\" is missing"},
        {R"({"inbounds":[{"tag":"s","protocol":"socks","port":1080}],
             "outbounds":[{"protocol":"freedom"}]})",
         "unknown protocol \"socks\""},
        {R"({"inbounds":[{"protocol":"tun"}],"outbounds":[{"tag":"x","protocol":"vmess"}]})",
         "unknown protocol \"vmess\""},
        {R"({"inbounds":[{"protocol":"tun"}],"outbounds":[{"protocol":"freedom"}],
             "routing":{"rules":[{"type":"field","ip":["geoip:ru"],"outboundTag":"direct"}]}})",
         "geo data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // runCore finishes before the next case overwrites config.json, so each run reads only its
        // own case.
        const ProcessResult result =
            runCore(writeConfig(dir, c.config), {{"XRAY_LOCATION_ASSET", dir.path()}});
        EXPECT_TRUE(result.started);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.standardError.toStdString(), ::testing::HasSubstr(c.reason));
        // "started" is the line startCore waits for, so a refused configuration must never print
        // it.
        EXPECT_FALSE(result.standardOutput.contains("started"));
    }
}

TEST(StandinCore, CarriesPlainRequestsThroughTheRoutedServerAndCountsThem) {
    QTemporaryDir dir;
    // The origin serves 3000 bytes over plain HTTP. The only rule sends inbound http-0 to out-1
    // ("chosen"), while out-0 ("other") must see no connection at all.
    LocalServer origin(LocalServer::Scheme::Http);
    origin.route("/data", LocalServer::Response{.body = QByteArray(3000, 'd')});
    StandinVpnServer chosen, other;
    const quint16 httpPort = freePort(), metricsPort = freePort();
    auto config = nlohmann::ordered_json::parse(R"({
      "inbounds": [{"tag": "http-0", "protocol": "http", "listen": "127.0.0.1", "port": 0}],
      "outbounds": [
        {"tag": "out-0", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 0}]}},
        {"tag": "out-1", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 0}]}}],
      "routing": {"rules": [{"type": "field", "inboundTag": ["http-0"], "outboundTag": "out-1"}]}
    })");
    // The zero ports in the template are overwritten with the real ones; note that out-0 goes to
    // `other` and out-1 to `chosen`.
    config["inbounds"][0]["port"] = httpPort;
    config["outbounds"][0]["settings"]["vnext"][0]["port"] = other.port();
    config["outbounds"][1]["settings"]["vnext"][0]["port"] = chosen.port();
    // With a "metrics" entry the core serves its counters on metricsPort at /debug/vars; they are
    // read later without the proxy.
    config["metrics"] = {{"tag", "metrics"},
                         {"listen", "127.0.0.1:" + std::to_string(metricsPort)}};

    QProcess core;
    QByteArray output;
    ASSERT_TRUE(startCore(core, dir, config, output)) << output.toStdString();

    QNetworkAccessManager viaCore;
    // Requests go through the core's HTTP inbound, which lets the routing rule choose the server.
    viaCore.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", httpPort));
    EXPECT_EQ(runTask(fetch(&viaCore, origin.url("/data"))).size(), 3000);
    EXPECT_EQ(chosen.connectionCount(), 1);
    EXPECT_EQ(other.connectionCount(), 0);

    QNetworkAccessManager direct;
    const auto stats = nlohmann::json::parse(
        runTask(fetch(&direct, QUrl(QString("http://127.0.0.1:%1/debug/vars").arg(metricsPort))))
            .toStdString());
    const auto& out = stats["stats"]["outbound"];
    // Downlink must exceed 3000 because it carries the 3000-byte body plus the response headers.
    // Uplink carries the request. out-0 staying at zero shows the counters are kept per outbound.
    EXPECT_GT(out["out-1"]["downlink"].get<qint64>(), 3000);
    EXPECT_GT(out["out-1"]["uplink"].get<qint64>(), 0);
    EXPECT_EQ(out["out-0"]["downlink"].get<qint64>(), 0);

    // terminate sends SIGTERM; a normal exit with code 0 shows the core handles the signal and
    // ends by itself rather than being killed.
    core.terminate();
    EXPECT_TRUE(core.waitForFinished(3000));
    EXPECT_EQ(core.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(core.exitCode(), 0);
}

// A latency test's configuration: many inbounds, each routed to its own server. They are
// carried on relay threads, and their traffic still lands in one set of counters.
TEST(StandinCore, CarriesManyInboundsEachThroughItsOwnServer) {
    QTemporaryDir dir;
    LocalServer origin(LocalServer::Scheme::Http);
    origin.route("/data", [](const LocalServer::Request& request) {
        return LocalServer::Response{.body = QByteArray(request.queryItem("size").toInt(), 'd')};
    });
    // Each of the six inbounds gets its own free port, its own server and a rule tying http-i to
    // out-i.
    constexpr int kInbounds = 6;
    std::vector<std::unique_ptr<StandinVpnServer>> servers;
    std::vector<quint16> ports;
    nlohmann::ordered_json config = {{"inbounds", nlohmann::ordered_json::array()},
                                     {"outbounds", nlohmann::ordered_json::array()}};
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (int i = 0; i < kInbounds; ++i) {
        // The servers are held by pointer, and each one's port is written into its outbound.
        servers.push_back(std::make_unique<StandinVpnServer>());
        ports.push_back(freePort());
        const std::string in = "http-" + std::to_string(i), out = "out-" + std::to_string(i);
        config["inbounds"].push_back(
            {{"tag", in}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", ports.back()}});
        config["outbounds"].push_back(
            {{"tag", out},
             {"protocol", "vless"},
             {"settings",
              {{"vnext", {{{"address", "127.0.0.1"}, {"port", servers.back()->port()}}}}}}});
        rules.push_back({{"type", "field"}, {"inboundTag", {in}}, {"outboundTag", out}});
    }
    config["routing"] = {{"rules", rules}};
    const quint16 metricsPort = freePort();
    config["metrics"] = {{"tag", "metrics"},
                         {"listen", "127.0.0.1:" + std::to_string(metricsPort)}};

    QProcess core;
    QByteArray output;
    ASSERT_TRUE(startCore(core, dir, config, output)) << output.toStdString();

    for (int i = 0; i < kInbounds; ++i) {
        SCOPED_TRACE(i);
        // A new manager for each inbound, so every request uses that inbound's proxy and opens its
        // own connection to the matching server.
        QNetworkAccessManager viaCore;
        viaCore.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", ports[i]));
        // The sizes are distinct: inbound 0 fetches 1000 bytes and inbound 5 fetches 6000.
        const int size = 1000 * (i + 1);
        EXPECT_EQ(runTask(fetch(&viaCore, origin.url(QString("/data?size=%1").arg(size)))).size(),
                  size);
    }
    // Exactly one connection per server means no inbound's traffic was routed to another inbound's
    // server.
    for (const auto& server : servers)
        EXPECT_EQ(server->connectionCount(), 1);

    QNetworkAccessManager direct;
    const auto stats = nlohmann::json::parse(
        runTask(fetch(&direct, QUrl(QString("http://127.0.0.1:%1/debug/vars").arg(metricsPort))))
            .toStdString());
    for (int i = 0; i < kInbounds; ++i) {
        const auto& counters = stats["stats"]["outbound"]["out-" + std::to_string(i)];
        // The bounds keep each counter inside its own 1000-byte band. For example, out-2 must lie
        // between 3000 and 4000: the body plus headers under 1000 bytes. A neighbour's traffic
        // counted here would push the counter out of the band.
        EXPECT_GT(counters["downlink"].get<qint64>(), 1000 * (i + 1)) << i;
        EXPECT_LT(counters["downlink"].get<qint64>(), 1000 * (i + 2)) << i;
    }

    core.terminate();
    EXPECT_TRUE(core.waitForFinished(3000));
    EXPECT_EQ(core.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(core.exitCode(), 0);
}

// The latency tester starts its core again when a port it picked was taken meanwhile; it
// knows by the port's number in the reason.
TEST(StandinCore, AnInboundPortInUseIsNamedInTheReason) {
    QTemporaryDir dir;
    // The listening socket holds a system-chosen port for the rest of the test, so the core cannot
    // bind it.
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, 0));
    nlohmann::ordered_json config = {{"inbounds", nlohmann::ordered_json::array()},
                                     {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
    // The taken port comes first, so no other can fail before it.
    for (const quint16 port : {otherProgram.serverPort(), freePort(), freePort()})
        config["inbounds"].push_back({{"tag", "http-" + std::to_string(port)},
                                      {"protocol", "http"},
                                      {"listen", "127.0.0.1"},
                                      {"port", port}});
    // The configuration has only HTTP inbounds and a freedom outbound, so the taken port is the
    // only reason left for the core to fail.
    const ProcessResult result =
        runCore(writeConfig(dir, QByteArray::fromStdString(config.dump())));
    // crashed is false only if the core ended by exiting rather than by a signal or abort.
    EXPECT_FALSE(result.crashed) << "the relay threads are stopped first";
    EXPECT_NE(result.exitCode, 0);
    // The message must name the exact taken port, since the port number in the reason is what the
    // latency tester goes by.
    EXPECT_THAT(
        result.standardError.toStdString(),
        ::testing::HasSubstr("cannot listen on port " + std::to_string(otherProgram.serverPort())));
    EXPECT_FALSE(result.standardOutput.contains("started"));
}

// ---------------------------------------------------------------------------------------------
// The TUN adapter, as the real core makes it. These run the core inside a private network
// namespace that the test makes, never in the machine's own.

// A TUN configuration of the builder's shape: adapter "Lumivor" and its two routes.
QByteArray tunConfig() {
    // The two /1 routes together cover every IPv4 address.
    return R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"Lumivor",
      "MTU":1500,"autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1"]}}],
      "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":
      "127.0.0.1","port":9,"users":[{"id":"x","encryption":"none"}]}]}},
      {"tag":"direct","protocol":"freedom"}]})";
}

// The stand-in's environment without the test-wide "no adapter" setting.
QProcessEnvironment adapterEnvironment() {
    // Without this setting the core really tries to make the adapter; the rest of the environment
    // is kept.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("STANDIN_CORE_NO_ADAPTER"));
    return env;
}

// Checks the effective user id.
bool isRoot() {
    return ::geteuid() == 0;
}

// nsenter runs the command inside the network namespace of process holderPid, waiting up to 5 s.
// Output and errors come back as one string, so the caller's message shows either.
QString inNamespace(qint64 holderPid, const QStringList& command) {
    QProcess run;
    run.start(QStringLiteral("nsenter"),
              QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(holderPid)} + command);
    run.waitForFinished(5000);
    return QString::fromUtf8(run.readAllStandardOutput() + run.readAllStandardError());
}

// Without the right to make network devices the core fails as the real one does: the reason
// on standard error, a non-zero exit and never "started".
TEST(StandinCoreAdapter, WithoutNetworkRightsItExitsWithTheReasonAndNeverStarts) {
    QTemporaryDir dir;
    QProcess core;
    core.setProcessEnvironment(adapterEnvironment());
    const QString config = writeConfig(dir, tunConfig());
    // Root could make the device, so as root the core runs in a fresh network namespace with
    // net_admin dropped from its bounding set. That way creating the device fails as it does for a
    // user. A user runs the core directly.
    if (isRoot()) {
        // Root without CAP_NET_ADMIN in a namespace of its own: the same refusal as a user's.
        core.start(QStringLiteral("unshare"), {"-n", "setpriv", "--bounding-set", "-net_admin",
                                               QVPN_STANDIN_CORE, "run", "-c", config});
    } else {
        core.start(QStringLiteral(QVPN_STANDIN_CORE), {"run", "-c", config});
    }
    ASSERT_TRUE(core.waitForFinished(5000));
    const QByteArray out = core.readAllStandardOutput();
    const QByteArray err = core.readAllStandardError();
    // Text starting with "unshare:" means the namespace itself could not be made, so the test is
    // skipped rather than failed.
    if (isRoot() && err.contains("unshare:"))
        GTEST_SKIP() << "no private network namespace here: " << err.toStdString();
    // The exit code must be exactly 1, not merely non-zero.
    EXPECT_EQ(core.exitCode(), 1) << err.toStdString();
    EXPECT_THAT(err.toStdString(), ::testing::HasSubstr("Failed to start: app/tun: failed to "
                                                        "create tun device: operation not "
                                                        "permitted"));
    EXPECT_FALSE(out.contains("started")) << out.toStdString();
}

TEST(StandinCoreAdapter, MakesTheAdapterAndItsRoutesAndRemovesThemAtExit) {
    // Root is needed both to make the namespace and to make the adapter in it.
    if (!isRoot())
        GTEST_SKIP() << "making a TUN adapter needs root (in a private network namespace)";
    // A namespace kept by a holder process, so it can be looked at after the core ended.
    QProcess holder;
    // unshare -n puts sleep in a new network namespace and keeps it alive for up to 30 s. It can
    // be reached through /proc/<pid>/ns/net even after the core has ended.
    holder.start(QStringLiteral("unshare"), {"-n", "sleep", "30"});
    ASSERT_TRUE(holder.waitForStarted(3000));
    // The guard kills the holder on every way out, including the skips and failed assertions
    // below.
    const auto stopHolder = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished(2000);
    });
    // The short wait lets unshare exit if namespaces are not available, which the state check then
    // catches.
    QTest::qWait(100);
    if (holder.state() != QProcess::Running)
        GTEST_SKIP() << "no private network namespace here: "
                     << holder.readAllStandardError().toStdString();
    if (!QFile::exists("/dev/net/tun"))
        GTEST_SKIP() << "no /dev/net/tun here";

    QTemporaryDir dir;
    QProcess core;
    core.setProcessEnvironment(adapterEnvironment());
    // The core joins the holder's namespace, so the adapter and routes exist only there and never
    // in the machine's own network.
    core.start(QStringLiteral("nsenter"),
               {QStringLiteral("--net=/proc/%1/ns/net").arg(holder.processId()), QVPN_STANDIN_CORE,
                "run", "-c", writeConfig(dir, tunConfig())});
    QByteArray output;
    // The wait also ends when the core exits, so a failed start stops at once instead of running
    // to the timeout; the next assertion tells the two apart.
    ASSERT_TRUE(waitUntil([&] {
        output += core.readAllStandardOutput() + core.readAllStandardError();
        return output.contains("started") || core.state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(output.contains("started")) << output.toStdString();

    const QString link = inNamespace(holder.processId(), {"ip", "link", "show", "Lumivor"});
    // ",UP" among the link flags shows the adapter was brought up, not only created.
    EXPECT_TRUE(link.contains("Lumivor") && link.contains(",UP")) << link.toStdString();
    const QString routes = inNamespace(holder.processId(), {"ip", "-4", "route", "show"});
    EXPECT_TRUE(routes.contains("0.0.0.0/1 dev Lumivor")) << routes.toStdString();
    EXPECT_TRUE(routes.contains("128.0.0.0/1 dev Lumivor")) << routes.toStdString();

    // The namespace outlives the core because the holder still runs, so the checks below can see
    // that the routes and the link are gone after exit.
    core.terminate();
    ASSERT_TRUE(core.waitForFinished(3000));
    EXPECT_EQ(core.exitCode(), 0);
    EXPECT_FALSE(
        inNamespace(holder.processId(), {"ip", "-4", "route", "show"}).contains("Lumivor"));
    EXPECT_FALSE(inNamespace(holder.processId(), {"ip", "link", "show"}).contains("Lumivor"));
}

} // namespace
