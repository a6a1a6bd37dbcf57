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
#include <QTcpServer>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString writeConfig(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath("config.json");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return path;
}

ProcessResult runCore(const QString& config, QMap<QString, QString> env = {}) {
    return runTask(runProcess({.program = QStringLiteral(QVPN_STANDIN_CORE),
                               .arguments = {"run", "-c", config},
                               .environment = env,
                               .timeout = 5000ms}));
}

QCoro::Task<QByteArray> fetch(QNetworkAccessManager* manager, QUrl url) {
    std::unique_ptr<QNetworkReply> reply(manager->get(QNetworkRequest(url)));
    co_await reply.get();
    co_return reply->readAll();
}

TEST(StandinCore, RefusesConfigurationsItCannotRunWithAReason) {
    QTemporaryDir dir;
    struct Case {
        const char* config;
        const char* reason;
    };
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
        const ProcessResult result =
            runCore(writeConfig(dir, c.config), {{"XRAY_LOCATION_ASSET", dir.path()}});
        EXPECT_TRUE(result.started);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.standardError.toStdString(), ::testing::HasSubstr(c.reason));
        EXPECT_FALSE(result.standardOutput.contains("started"));
    }
}

TEST(StandinCore, CarriesPlainRequestsThroughTheRoutedServerAndCountsThem) {
    QTemporaryDir dir;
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
    config["inbounds"][0]["port"] = httpPort;
    config["outbounds"][0]["settings"]["vnext"][0]["port"] = other.port();
    config["outbounds"][1]["settings"]["vnext"][0]["port"] = chosen.port();
    config["metrics"] = {{"tag", "metrics"},
                         {"listen", "127.0.0.1:" + std::to_string(metricsPort)}};

    QProcess core;
    core.start(QStringLiteral(QVPN_STANDIN_CORE),
               {"run", "-c", writeConfig(dir, QByteArray::fromStdString(config.dump()))});
    QByteArray output;
    ASSERT_TRUE(waitUntil([&] {
        output += core.readAllStandardOutput() + core.readAllStandardError();
        return output.contains("started");
    })) << output.toStdString();

    QNetworkAccessManager viaCore;
    viaCore.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", httpPort));
    EXPECT_EQ(runTask(fetch(&viaCore, origin.url("/data"))).size(), 3000);
    EXPECT_EQ(chosen.connectionCount(), 1);
    EXPECT_EQ(other.connectionCount(), 0);

    QNetworkAccessManager direct;
    const auto stats = nlohmann::json::parse(
        runTask(fetch(&direct, QUrl(QString("http://127.0.0.1:%1/debug/vars").arg(metricsPort))))
            .toStdString());
    const auto& out = stats["stats"]["outbound"];
    EXPECT_GT(out["out-1"]["downlink"].get<qint64>(), 3000);
    EXPECT_GT(out["out-1"]["uplink"].get<qint64>(), 0);
    EXPECT_EQ(out["out-0"]["downlink"].get<qint64>(), 0);

    core.terminate();
    EXPECT_TRUE(core.waitForFinished(3000));
    EXPECT_EQ(core.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(core.exitCode(), 0);
}

} // namespace
