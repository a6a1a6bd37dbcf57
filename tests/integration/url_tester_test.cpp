// The latency tester against the real stand-in core: each endpoint is a local stand-in VPN
// server (an HTTP proxy with a chosen delay or failure) and the probe is a local HTTPS server
// trusted through the test CA. TLS runs end to end between the tester and the probe server;
// the core and the stand-in servers only carry the CONNECT tunnel.
#include "core/xray_config.h"
#include "platform/url_tester.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>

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
    fast.queueDelays({400, 95}); // far apart, so a loaded machine cannot swap them
    StandinVpnServer dead;
    dead.setFailure(StandinVpnServer::Failure::CloseAtOnce);
    auto tester = makeTester();

    const auto results = runTask(tester.test({endpointFor(fast.port()), endpointFor(dead.port())}));
    const QString fastKey = "127.0.0.1:" + QString::number(fast.port());
    const QString deadKey = "127.0.0.1:" + QString::number(dead.port());
    EXPECT_EQ(results.keys(), (QStringList{fastKey, deadKey}));
    ASSERT_TRUE(results.value(fastKey));
    EXPECT_GE(*results.value(fastKey), 95);
    EXPECT_LT(*results.value(fastKey), 400) << "the second, faster attempt counts";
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

TEST_F(UrlTesterTest, AProbeAnswerOverItsCapIsNoAnswer) {
    struct Case {
        qsizetype bodyBytes;
        bool answered;
    };
    for (const Case c : {Case{60 * 1024, true}, Case{kMaxProbeAnswerBytes + 1, false},
                         Case{8 * 1024 * 1024, false}}) {
        SCOPED_TRACE(c.bodyBytes);
        probe.route("/generate_204",
                    LocalServer::Response{.status = 200, .body = QByteArray(c.bodyBytes, 'x')});
        StandinVpnServer server;
        auto tester = makeTester();
        const auto results = runTask(tester.test({endpointFor(server.port())}));
        EXPECT_EQ(results.value(results.keys().value(0)).has_value(), c.answered);
    }
}

// The same figures whether the measurements run on the calling thread, one worker or one per
// core; each endpoint's own delay shows in its own result.
TEST_F(UrlTesterTest, WorkerThreadsReportEveryEndpointUnderItsOwnKey) {
    std::vector<std::unique_ptr<StandinVpnServer>> servers;
    std::vector<VlessEndpoint> endpoints;
    const int delays[] = {0, 150, 0, 300, 60};
    for (const int delay : delays) {
        servers.push_back(std::make_unique<StandinVpnServer>(delay));
        endpoints.push_back(endpointFor(servers.back()->port()));
    }
    StandinVpnServer dead;
    dead.setFailure(StandinVpnServer::Failure::CloseAtOnce);
    endpoints.push_back(endpointFor(dead.port()));

    for (const int threads : {-1, 1, 0, 3}) {
        SCOPED_TRACE(threads);
        auto tester =
            makeTester({.startWait = 3000ms, .stepLimit = 1500ms, .measureThreads = threads});
        const auto results = runTask(tester.test(endpoints));
        ASSERT_EQ(results.size(), 6);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            const auto value = results.value(endpoints[i].identity());
            ASSERT_TRUE(value) << i;
            EXPECT_GE(*value, delays[i]);
            EXPECT_LT(*value, delays[i] + 1000);
        }
        EXPECT_FALSE(results.value(endpoints.back().identity()));
    }
    for (const auto& server : servers)
        EXPECT_EQ(server->connectionCount(), 8) << "two attempts in each of four runs";
}

// The test core binds the ports it is given only after it has started, so another program
// can take one of them in between (seen when tests ran in parallel: every endpoint got none).
// Here the hook hands the core a port that is already taken, as if that had happened.
TEST_F(UrlTesterTest, APortTakenBeforeTheCoreBindsItIsPickedAgain) {
    QTcpServer otherProgram;
    ASSERT_TRUE(otherProgram.listen(QHostAddress::LocalHost, 0));
    const quint16 taken = otherProgram.serverPort();
    StandinVpnServer first;
    StandinVpnServer second(40);

    struct Case {
        const char* name;
        int takenPicks; // how many of the core's starts get the taken port
        bool answered;
        int minPicks;
        int maxPicks;
    };
    const Case cases[] = {
        // A port of the second pick may be taken for real on a busy machine.
        {"taken once", 1, true, 2, 3},
        {"taken every time", 99, false, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tester = makeTester();
        std::vector<std::vector<quint16>> picked;
        tester._onPortsPicked([&](std::vector<quint16>& ports) {
            if (static_cast<int>(picked.size()) < c.takenPicks)
                ports.back() = taken;
            picked.push_back(ports);
        });
        QElapsedTimer watch;
        watch.start();
        const auto results =
            runTask(tester.test({endpointFor(first.port()), endpointFor(second.port())}));
        EXPECT_GE(static_cast<int>(picked.size()), c.minPicks);
        EXPECT_LE(static_cast<int>(picked.size()), c.maxPicks);
        for (const QString& key : results.keys())
            EXPECT_EQ(results.value(key).has_value(), c.answered) << key.toStdString();
        EXPECT_LT(watch.elapsed(), 5000) << "a core that cannot listen ends at once";
        EXPECT_TRUE(leftovers().isEmpty());
    }
    EXPECT_FALSE(otherProgram.hasPendingConnections()) << "nothing was sent to the other program";
}

// The ports the system hands out by itself (to every outgoing connection on the machine) are
// the ones most likely taken before the core binds them; the tester keeps below them.
TEST_F(UrlTesterTest, TheCorePortsLieBelowTheSystemsOwnRange) {
    QFile range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!range.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no port range to compare with";
    const int automaticLow = range.readAll().simplified().split(' ').value(0).toInt();
    if (automaticLow < 20000 + 2 * 6)
        GTEST_SKIP() << "the system's own range leaves no room below it";
    std::vector<std::unique_ptr<StandinVpnServer>> servers;
    std::vector<VlessEndpoint> endpoints;
    for (int i = 0; i < 6; ++i) {
        servers.push_back(std::make_unique<StandinVpnServer>());
        endpoints.push_back(endpointFor(servers.back()->port()));
    }
    auto tester = makeTester();
    std::vector<quint16> picked;
    tester._onPortsPicked([&](std::vector<quint16>& ports) { picked = ports; });
    const auto results = runTask(tester.test(endpoints));
    ASSERT_EQ(picked.size(), 6u);
    EXPECT_EQ(std::set<quint16>(picked.begin(), picked.end()).size(), 6u) << "all different";
    for (const quint16 port : picked) {
        EXPECT_GE(port, 20000);
        EXPECT_LT(port, automaticLow);
    }
    for (const QString& key : results.keys())
        EXPECT_TRUE(results.value(key)) << key.toStdString();
}

// A core that fails to start for a reason of its own is not started again and again.
TEST_F(UrlTesterTest, ACoreFailingForAnotherReasonIsStartedOnce) {
    QTemporaryDir bin;
    const QString script = bin.filePath("failing-core");
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho 'Failed to start: invalid configuration: no such outbound' >&2\n"
               "exit 1\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    XrayUrlTester tester(script, runDir.filePath("run"), probe.url("/generate_204"),
                         {.startWait = 3000ms, .stepLimit = 1500ms});
    int picks = 0;
    tester._onPortsPicked([&](std::vector<quint16>&) { ++picks; });
    StandinVpnServer server;
    const auto results = runTask(tester.test({endpointFor(server.port())}));
    EXPECT_FALSE(results.value(results.keys()[0]));
    EXPECT_EQ(picks, 1);
    EXPECT_EQ(server.connectionCount(), 0);
}

// Callers avoid overlapping runs, but two that do overlap must not mix their results.
TEST_F(UrlTesterTest, TwoOverlappingTestsKeepTheirOwnResults) {
    StandinVpnServer first(200);
    StandinVpnServer second(20);
    auto tester = makeTester();
    auto slow = tester.test({endpointFor(first.port())});
    auto quick = tester.test({endpointFor(second.port())});
    const auto quickResults = runTask(std::move(quick));
    const auto slowResults = runTask(std::move(slow));
    ASSERT_EQ(quickResults.keys(), QStringList{endpointFor(second.port()).identity()});
    ASSERT_EQ(slowResults.keys(), QStringList{endpointFor(first.port()).identity()});
    EXPECT_LT(*quickResults.value(quickResults.keys()[0]), 200);
    EXPECT_GE(*slowResults.value(slowResults.keys()[0]), 200);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(UrlTesterDescriptors, EndpointsPerTestCoreFitUnderTheLimit) {
    struct Case {
        qint64 softLimit;
        qint64 open;
        std::size_t endpoints;
    };
    const Case cases[] = {
        {1024, 20, (1024 - 20 - 64) / 3},
        {400, 5, (400 - 16 - 64) / 3}, // at least a few descriptors count as used
        {100, 90, 1},                  // never fewer than one
        {20000, 30, (20000 - 30 - 64) / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.softLimit);
        EXPECT_EQ(endpointsPerTestCore(c.softLimit, c.open), c.endpoints);
    }
}

// The child half of the next test: under a low descriptor limit (soft and hard, so it cannot
// be raised), measures every endpoint listed in the file that QVPN_URLTEST_CHILD names:
// "<limit>\n<probe url>\n<port>\n<port>...".
TEST(UrlTesterDescriptorLimit, DISABLED_ChildMeasuresEveryEndpoint) {
    QFile setup(qEnvironmentVariable("QVPN_URLTEST_CHILD"));
    if (!setup.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "started only by TwoThousandEndpointsUnderALowDescriptorLimit";
    const QList<QByteArray> lines = setup.readAll().split('\n');
    ASSERT_GE(lines.size(), 3);
    const rlim_t low = lines[0].toULong();
    const rlimit limit{low, low};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<VlessEndpoint> endpoints;
    for (qsizetype i = 2; i < lines.size(); ++i)
        if (!lines[i].isEmpty())
            endpoints.push_back(endpointFor(static_cast<quint16>(lines[i].toUInt())));
    QTemporaryDir runDir;
    XrayUrlTester tester(QStringLiteral(QVPN_STANDIN_CORE), runDir.filePath("run"),
                         QUrl(QString::fromUtf8(lines[1])), {.stepLimit = 5000ms});
    const LatencyResults results = runTask(tester.test(endpoints), 150s);
    int measured = 0;
    for (const QString& key : results.keys())
        measured += results.value(key).has_value();
    std::printf("measured %d of %zu\n", measured, endpoints.size());
    EXPECT_EQ(measured, static_cast<int>(endpoints.size()));
}

// Neither this program nor the test core may hold a descriptor per endpoint at once when the
// limit is lower than that: the endpoints go through test cores in batches that fit.
TEST(UrlTesterDescriptorLimit, TwoThousandEndpointsUnderALowDescriptorLimit) {
    constexpr int kEndpoints = 2000;
    // The servers here need a descriptor each, and two for each connection they carry.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 3 * kEndpoints)
        GTEST_SKIP() << "the hard descriptor limit is too low for the servers of this test";
    const rlimit raised{own.rlim_max == RLIM_INFINITY ? rlim_t(8 * kEndpoints) : own.rlim_max,
                        own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    LocalServer plainProbe(LocalServer::Scheme::Http);
    plainProbe.route("/generate_204", LocalServer::Response{.status = 204});
    std::vector<std::unique_ptr<StandinVpnServer>> servers;
    QTemporaryDir dir;
    QFile setup(dir.filePath("setup.txt"));
    ASSERT_TRUE(setup.open(QIODevice::WriteOnly));
    setup.write("1024\n" + plainProbe.url("/generate_204").toString().toUtf8() + "\n");
    for (int i = 0; i < kEndpoints; ++i) {
        servers.push_back(std::make_unique<StandinVpnServer>());
        setup.write(QByteArray::number(servers.back()->port()) + "\n");
    }
    setup.close();

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QVPN_URLTEST_CHILD", setup.fileName());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=UrlTesterDescriptorLimit.DISABLED_ChildMeasuresEveryEndpoint",
                 "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    QByteArray output; // read as it comes, so a chatty child never blocks on a full pipe
    const bool ended = testsupport::waitUntil(
        [&] {
            output += child.readAll();
            return child.state() == QProcess::NotRunning;
        },
        150s);
    if (!ended) {
        child.kill();
        child.waitForFinished(2000);
    }
    ::setrlimit(RLIMIT_NOFILE, &own);
    output += child.readAll();
    ASSERT_TRUE(ended);
    EXPECT_EQ(child.exitCode(), 0) << output.right(3000).toStdString();
    EXPECT_TRUE(output.contains("measured 2000 of 2000")) << output.right(3000).toStdString();
    int connections = 0;
    for (const auto& server : servers)
        connections += server->connectionCount();
    EXPECT_EQ(connections, 2 * kEndpoints) << "two attempts for every endpoint";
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

namespace {

// A probe host that resumes TLS sessions as web servers do (one context, session tickets):
// openssl s_server, whose status page names the session "New" or "Reused". Each one encrypts
// its tickets with a key of its own, so a host started again on the same port refuses the
// tickets of the one before. By default on a free port with the certificate of the test CA.
class ResumingProbeHost {
public:
    explicit ResumingProbeHost(quint16 port = 0,
                               QString certificate = LocalServer::serverCertificateFile(),
                               QString key = LocalServer::serverKeyFile(),
                               const QStringList& moreOptions = {})
        : port_(port) {
        LocalServer::trustTestCa();
        if (port_ == 0) {
            QTcpServer finder;
            finder.listen(QHostAddress::LocalHost, 0);
            port_ = finder.serverPort();
        }
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("openssl"),
                       QStringList{"s_server", "-accept", QString::number(port_), "-cert",
                                   certificate, "-key", key, "-www", "-quiet"} +
                           moreOptions);
        started_ = process_.waitForStarted(3000) &&
                   QTest::qWaitFor(
                       [this] {
                           QTcpSocket probe;
                           probe.connectToHost(QHostAddress::LocalHost, port_);
                           return probe.waitForConnected(200);
                       },
                       5000);
    }
    ~ResumingProbeHost() {
        process_.kill();
        process_.waitForFinished(3000);
    }
    bool started() const { return started_; }
    quint16 port() const { return port_; }
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port_)); }

private:
    QProcess process_;
    quint16 port_ = 0;
    bool started_ = false;
};

struct StatusPage {
    QByteArray text;
    bool chainSent = false;
    QByteArray ticket;
};

// One request on a socket of its own, offering `ticket` when there is one.
StatusPage fetchStatus(quint16 port, const QByteArray& ticket) {
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    tls.setSessionTicket(ticket);
    socket.setSslConfiguration(tls);
    StatusPage page;
    QObject::connect(&socket, &QSslSocket::newSessionTicketReceived, &socket,
                     [&] { page.ticket = socket.sslConfiguration().sessionTicket(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForEncrypted(5000))
        return page;
    page.chainSent = !socket.peerCertificateChain().isEmpty();
    if (socket.sessionProtocol() == QSsl::TlsV1_2) // its ticket came with the handshake
        page.ticket = socket.sslConfiguration().sessionTicket();
    socket.write("GET / HTTP/1.0\r\n\r\n");
    // The page ends with its closing tag; the host may keep the connection open after it.
    while (!page.text.contains("</HTML>") && socket.state() == QAbstractSocket::ConnectedState &&
           socket.waitForReadyRead(3000))
        page.text += socket.readAll();
    page.text += socket.readAll();
    return page;
}

} // namespace

// The tester tells a resumed session by the missing certificate chain: the probe host's own
// word shows that this holds, here, for a session it resumed and for one it did not.
TEST(UrlTesterTls, AResumedSessionComesWithoutTheCertificateChain) {
    for (const QStringList& protocol : {QStringList{}, QStringList{"-tls1_2"}}) {
        SCOPED_TRACE(protocol.join(' ').toStdString());
        const ResumingProbeHost host(0, LocalServer::serverCertificateFile(),
                                     LocalServer::serverKeyFile(), protocol);
        if (!host.started())
            GTEST_SKIP() << "openssl s_server is not available";
        const StatusPage first = fetchStatus(host.port(), {});
        ASSERT_TRUE(first.text.contains("New, ")) << first.text.left(400).toStdString();
        EXPECT_TRUE(first.chainSent);
        ASSERT_FALSE(first.ticket.isEmpty()) << "the probe host sent no session ticket";

        const StatusPage second = fetchStatus(host.port(), first.ticket);
        EXPECT_TRUE(second.text.contains("Reused, ")) << second.text.left(400).toStdString();
        EXPECT_FALSE(second.chainSent);
    }
}

namespace {

std::vector<std::unique_ptr<StandinVpnServer>> standinServers(int count) {
    std::vector<std::unique_ptr<StandinVpnServer>> servers;
    for (int i = 0; i < count; ++i)
        servers.push_back(std::make_unique<StandinVpnServer>());
    return servers;
}

std::vector<VlessEndpoint>
endpointsOf(const std::vector<std::unique_ptr<StandinVpnServer>>& servers) {
    std::vector<VlessEndpoint> endpoints;
    for (const auto& server : servers)
        endpoints.push_back(endpointFor(server->port()));
    return endpoints;
}

int answeredCount(const LatencyResults& results) {
    int answered = 0;
    for (const QString& key : results.keys())
        answered += results.value(key).has_value();
    return answered;
}

} // namespace

// With a probe host that resumes sessions, the first test's attempts start together (the first
// attempt of each endpoint verifies the certificate) and every attempt of a later test resumes,
// whichever threads carry the attempts; with one that never does (a new context per
// connection), every attempt still gets its answer.
TEST_F(UrlTesterTest, AttemptsResumeTheProbeHostsSessionWhereItAllows) {
    ResumingProbeHost host;
    if (!host.started())
        GTEST_SKIP() << "openssl s_server is not available";
    const auto servers = standinServers(4);
    const std::vector<VlessEndpoint> endpoints = endpointsOf(servers);
    for (const int threads : {-1, 1, 3}) {
        SCOPED_TRACE(threads);
        const UrlTesterLimits limits{
            .startWait = 3000ms, .stepLimit = 1500ms, .measureThreads = threads};
        XrayUrlTester resuming(QStringLiteral(QVPN_STANDIN_CORE), runDir.filePath("run"),
                               host.url(), limits);
        EXPECT_EQ(answeredCount(runTask(resuming.test(endpoints))), 4);
        const TlsHandshakes first = resuming.lastHandshakes();
        EXPECT_EQ(first.full + first.resumed, 8);
        EXPECT_GE(first.full, 4) << "every endpoint starts at once, none waits for a session";
        EXPECT_EQ(first.refused, 0);

        EXPECT_EQ(answeredCount(runTask(resuming.test(endpoints))), 4);
        EXPECT_EQ(resuming.lastHandshakes(), (TlsHandshakes{.full = 0, .resumed = 8}))
            << "the session kept from the first test serves every attempt of the next";
    }

    auto refusing = makeTester({.startWait = 3000ms, .stepLimit = 1500ms, .measureThreads = 1});
    for (int test = 0; test < 2; ++test) {
        SCOPED_TRACE(test);
        EXPECT_EQ(answeredCount(runTask(refusing.test(endpoints))), 4);
        EXPECT_EQ(refusing.lastHandshakes().full, 8);
        EXPECT_EQ(refusing.lastHandshakes().resumed, 0);
    }
}

// The probe connections offer a short list of cipher suites; a probe host that speaks only
// TLS 1.2 still finds one of them, and resumes its sessions as well.
TEST_F(UrlTesterTest, AProbeHostSpeakingOnlyTlsOneTwoIsMeasuredAndResumes) {
    const ResumingProbeHost host(0, LocalServer::serverCertificateFile(),
                                 LocalServer::serverKeyFile(), {"-tls1_2"});
    if (!host.started())
        GTEST_SKIP() << "openssl s_server is not available";
    const auto servers = standinServers(3);
    const std::vector<VlessEndpoint> endpoints = endpointsOf(servers);
    XrayUrlTester tester(QStringLiteral(QVPN_STANDIN_CORE), runDir.filePath("run"), host.url(),
                         {.startWait = 3000ms, .stepLimit = 1500ms, .measureThreads = 1});
    EXPECT_EQ(answeredCount(runTask(tester.test(endpoints))), 3);
    EXPECT_EQ(answeredCount(runTask(tester.test(endpoints))), 3);
    EXPECT_EQ(tester.lastHandshakes(), (TlsHandshakes{.full = 0, .resumed = 6}));
}

// The tester may go away while the endpoints of its first test are still out: the test carries
// on with what it holds and measures every endpoint, and leaves nothing behind.
TEST_F(UrlTesterTest, ATesterDestroyedDuringItsFirstTestStillMeasuresAll) {
    ResumingProbeHost host;
    if (!host.started())
        GTEST_SKIP() << "openssl s_server is not available";
    StandinVpnServer slowFirst(150);
    StandinVpnServer slowSecond(150);
    StandinVpnServer quick;
    const std::vector<VlessEndpoint> endpoints{
        endpointFor(slowFirst.port()), endpointFor(slowSecond.port()), endpointFor(quick.port())};
    auto tester = std::make_unique<XrayUrlTester>(
        QStringLiteral(QVPN_STANDIN_CORE), runDir.filePath("run"), host.url(),
        UrlTesterLimits{.startWait = 3000ms, .stepLimit = 1500ms, .measureThreads = 1});
    auto running = tester->test(endpoints);
    ASSERT_TRUE(testsupport::waitUntil([&] { return slowFirst.connectionCount() > 0; }));
    tester.reset();
    EXPECT_EQ(answeredCount(runTask(std::move(running))), 3);
    EXPECT_EQ(quick.connectionCount(), 2);
    EXPECT_TRUE(leftovers().isEmpty());
}

// A kept session never stands in for a certificate. A host that took the probe host's place
// with a certificate nobody trusts refuses the session (it cannot read the ticket), and its full
// handshake fails verification: no endpoint gets a latency. A trusted host started again (a new
// ticket key) refuses the old session too and is measured; the tests after it resume again.
TEST_F(UrlTesterTest, AKeptSessionNeverSkipsVerifyingTheHostThatAnswers) {
    auto host = std::make_unique<ResumingProbeHost>();
    if (!host->started())
        GTEST_SKIP() << "openssl s_server is not available";
    const quint16 port = host->port();
    const QUrl probeUrl = host->url();
    QTemporaryDir keys;
    const QString impostorCert = keys.filePath("cert.pem");
    const QString impostorKey = keys.filePath("key.pem");
    ASSERT_EQ(QProcess::execute("openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                 "-keyout", impostorKey, "-out", impostorCert}),
              0);
    const auto servers = standinServers(2);
    const std::vector<VlessEndpoint> endpoints = endpointsOf(servers);
    XrayUrlTester tester(QStringLiteral(QVPN_STANDIN_CORE), runDir.filePath("run"), probeUrl,
                         {.startWait = 3000ms, .stepLimit = 1500ms, .measureThreads = 1});
    ASSERT_EQ(answeredCount(runTask(tester.test(endpoints))), 2);

    host.reset();
    {
        const ResumingProbeHost impostor(port, impostorCert, impostorKey);
        ASSERT_TRUE(impostor.started());
        EXPECT_EQ(answeredCount(runTask(tester.test(endpoints))), 0);
        EXPECT_EQ(tester.lastHandshakes(), TlsHandshakes{}) << "no handshake completed";
    }

    const ResumingProbeHost restarted(port);
    ASSERT_TRUE(restarted.started());
    EXPECT_EQ(answeredCount(runTask(tester.test(endpoints))), 2);
    EXPECT_EQ(tester.lastHandshakes().resumed, 0);
    EXPECT_GE(tester.lastHandshakes().refused, 1);
    runTask(tester.test(endpoints));
    EXPECT_GE(tester.lastHandshakes().resumed, 2);
    runTask(tester.test(endpoints));
    EXPECT_EQ(tester.lastHandshakes(), (TlsHandshakes{.full = 0, .resumed = 4}));
}

// A session is offered to the host name and port it came from and to no other.
TEST(ProbeSessionCache, ATicketIsOfferedOnlyToTheHostAndPortItCameFrom) {
    ProbeSessionCache cache;
    const QString kept =
        ProbeSessionCache::hostKey(QUrl("https://Probe.Example:8443/generate_204"));
    cache.keep(kept, "ticket-a");
    struct Case {
        const char* url;
        bool offered;
    };
    for (const Case c :
         {Case{"https://probe.example:8443/other?x=1", true},
          Case{"https://PROBE.EXAMPLE:8443", true},
          Case{"https://probe.example/generate_204", false},
          Case{"https://probe.example:443/generate_204", false},
          Case{"https://other.example:8443/", false},
          Case{"https://probe.example.other:8443/", false}, Case{"https://127.0.0.1:8443/", false},
          Case{"http://probe.example:8443/", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cache.ticketFor(ProbeSessionCache::hostKey(QUrl(c.url))) == "ticket-a",
                  c.offered);
    }
    // Plain HTTP has no sessions: nothing is kept for it.
    cache.keep(ProbeSessionCache::hostKey(QUrl("http://probe.example:8443/")), "ticket-plain");
    EXPECT_TRUE(cache.ticketFor(QString()).isEmpty());

    // A refused ticket goes; a newer one kept meanwhile stays.
    cache.keep(kept, "ticket-b");
    cache.forgetRefused(kept, "ticket-a");
    EXPECT_EQ(cache.ticketFor(kept), "ticket-b");
    cache.forgetRefused(kept, "ticket-b");
    EXPECT_TRUE(cache.ticketFor(kept).isEmpty());
    cache.keep(kept, "ticket-c");
    EXPECT_EQ(cache.ticketFor(kept), "ticket-c") << "a new ticket is tried again";
}
