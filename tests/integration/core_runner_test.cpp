// The core runner against the real stand-in core, started as a child process. Host routes go
// through LinuxHostRoutes driving a fake "ip": the machine's routes are never touched.
#include "platform/core_runner.h"
#include "platform/core_unavailable.h"
#include "platform/linux/linux_host_routes.h"
#include "platform/local_ports.h"
#include "support/fake_tools.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/standin_vpn_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Sets environment variables for the cores started while it lives.
class ScopedEnv {
public:
    // Each name pointer is kept as given until destruction, so it must stay valid that long; the
    // string literals the tests pass do. A core reads these variables only if they are set before
    // start() launches it.
    ScopedEnv(std::initializer_list<std::pair<const char*, QByteArray>> values) {
        for (const auto& [name, value] : values) {
            names_.push_back(name);
            qputenv(name, value);
        }
    }
    // Unsets every name it set rather than restoring an earlier value, so a variable set outside
    // the test is gone after the scope ends.
    ~ScopedEnv() {
        for (const char* name : names_)
            qunsetenv(name);
    }

private:
    std::vector<const char*> names_;
};

// A file that cannot be opened reads as an empty array, so a missing log or record compares equal
// to an empty one.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the header lines in file order, one per core start that wrote to this log; the tests use
// the count to tell whether an old log was kept (count grows) or emptied (count is 1).
QStringList headerLines(const QString& logPath) {
    // Anchored at both ends, so only a whole line made of the header with a seconds-precision
    // timestamp matches, never a core line that merely contains the text.
    static const QRegularExpression header(
        QStringLiteral("^===== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d запуск ядра =====$"));
    QStringList found;
    for (const QString& line : QString::fromUtf8(readAll(logPath)).split(QLatin1Char('\n')))
        if (header.match(line).hasMatch())
            found.append(line);
    return found;
}

// A connection configuration as the builder makes it, cut down to what the stand-in core
// needs: the TUN inbound, optionally an HTTP inbound, a server outbound and "direct".
nlohmann::ordered_json vpnConfig(quint16 serverPort, quint16 httpPort = 0) {
    // The outbound's port in this text is overwritten below; the routing rule names "http-in" even
    // when no such inbound is added, and the core accepts that.
    auto config = nlohmann::ordered_json::parse(R"({
      "log": {"loglevel": "warning", "access": "none"},
      "inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"name": "Lumivor"}}],
      "outbounds": [
        {"tag": "proxy", "protocol": "vless",
         "settings": {"vnext": [{"address": "127.0.0.1", "port": 1,
                                 "users": [{"id": "uuid-not-for-logs", "encryption": "none"}]}]}},
        {"tag": "direct", "protocol": "freedom"}],
      "routing": {"domainStrategy": "AsIs",
                  "rules": [{"type": "field", "inboundTag": ["http-in"], "outboundTag": "proxy"}]}
    })");
    // Only the first outbound ("proxy") is pointed at the test server; "direct" stays as parsed.
    config["outbounds"][0]["settings"]["vnext"][0]["port"] = serverPort;
    // A zero port adds no HTTP inbound; when one is added it is appended after "tun-in", so
    // anything the runner appends to the inbounds comes after both.
    if (httpPort)
        config["inbounds"].push_back({{"tag", "http-in"},
                                      {"protocol", "http"},
                                      {"listen", "127.0.0.1"},
                                      {"port", httpPort}});
    return config;
}

// Drops everything but the argument lists, so expectations can compare plain QStringList sequences
// in call order.
std::vector<QStringList> argumentsOf(const std::vector<FakeTools::Call>& calls) {
    std::vector<QStringList> result;
    for (const auto& call : calls)
        result.push_back(call.arguments);
    return result;
}

class CoreRunnerTest : public ::testing::Test {
protected:
    CoreRunnerTest() {
        tools.add("ip",
                  {.standardOutput = "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n"});
    }

    // An empty coreDir means the folder holding the built core at QVPN_STANDIN_CORE; every runner
    // gets the same run folder, routes and network manager, and each coreEvent it emits is
    // appended to events in order.
    std::unique_ptr<XrayCoreRunner> makeRunner(QString coreDir = {}, CoreRunnerLimits limits = {}) {
        if (coreDir.isEmpty())
            coreDir = QFileInfo(QStringLiteral(QVPN_STANDIN_CORE)).absolutePath();
        auto runner = std::make_unique<XrayCoreRunner>(coreDir, runDir.filePath("run"), routes,
                                                       network, limits);
        QObject::connect(runner.get(), &XrayCoreRunner::coreEvent,
                         [this](const CoreEvent& event) { events.push_back(event); });
        return runner;
    }

    // With exited false, every event that is not a CoreExited counts as a start; with true, only
    // CoreExited events count.
    int count(bool exited) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
            return std::holds_alternative<CoreExited>(e) == exited;
        }));
    }
    int startedCount() const { return count(false); }
    int exitedCount() const { return count(true); }
    std::vector<QStringList> ipCalls() const { return argumentsOf(tools.calls("ip")); }
    // The log lives in the run folder given to makeRunner, so it survives the runner and is shared
    // by every runner of one test.
    QString logPath() { return runDir.filePath("run/core.log"); }

    // Declared first, so it is built before and destroyed after the members and runners that run
    // "ip" through it.
    FakeTools tools;
    // Removed with all it holds when the fixture ends: log, configuration and route record.
    QTemporaryDir runDir;
    LinuxHostRoutes routes;
    QNetworkAccessManager network;
    std::vector<CoreEvent> events;
};

// The gateway query, run once before any route is added or moved.
const QStringList kQueryGateway{"-4", "route", "show", "default"};

TEST_F(CoreRunnerTest, StartsTheCoreWithItsConfigurationRoutesLogAndCounters) {
    StandinVpnServer server;
    LocalServer origin(LocalServer::Scheme::Http);
    const QByteArray page(5000, 'x');
    origin.route("/page", LocalServer::Response{.body = page});
    const quint16 httpPort = takeFreeLocalPort();
    auto runner = makeRunner();

    runTask(runner->start(vpnConfig(server.port(), httpPort),
                          {"203.0.113.5", "127.0.0.1", "127.8.9.10", "198.51.100.7"}));
    EXPECT_TRUE(runner->isRunning());
    // runTask has returned yet no event has arrived, so the events are queued and only delivered
    // once waitUntil runs the event loop.
    EXPECT_TRUE(events.empty()) << "events are delivered after the emitting code returned";
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));

    // Compact UTF-8 configuration, the three keys appended after the caller's own, user-only.
    const QByteArray written = readAll(runner->configFile());
    // No line feed and no ": " separator means the configuration was written as a compact dump,
    // not an indented one.
    EXPECT_FALSE(written.contains('\n'));
    EXPECT_FALSE(written.contains(": "));
    const auto config = nlohmann::ordered_json::parse(written.toStdString());
    std::vector<std::string> keys;
    for (const auto& [key, value] : config.items())
        keys.push_back(key);
    // ordered_json keeps insertion order, so the caller's four keys come first and the runner's
    // three follow in this order.
    EXPECT_THAT(
        keys, ElementsAre("log", "inbounds", "outbounds", "routing", "stats", "policy", "metrics"));
    EXPECT_EQ(config["stats"], nlohmann::ordered_json::object());
    EXPECT_EQ(config["policy"].dump(),
              R"({"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}})");
    // The metrics port is known only after start, and the "metrics" section must listen on exactly
    // that port on 127.0.0.1.
    ASSERT_TRUE(runner->metricsPort());
    EXPECT_EQ(config["metrics"].dump(), R"({"tag":"metrics","listen":"127.0.0.1:)" +
                                            std::to_string(*runner->metricsPort()) + "\"}");
    // Masking with 0x0777 keeps the user, group and other bits and drops Qt's owner bits, so the
    // file must be readable and writable by the user alone, with nothing for group or others.
    EXPECT_EQ(QFileInfo(runner->configFile()).permissions() & 0x0777,
              QFileDevice::ReadUser | QFileDevice::WriteUser);

    // One gateway query, then a host route per non-loopback address.
    EXPECT_THAT(
        ipCalls(),
        ElementsAre(kQueryGateway,
                    QStringList{"-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1"},
                    QStringList{"-4", "route", "add", "198.51.100.7/32", "via", "192.0.2.1"}));
    // The recorded routes keep the order of the addresses passed to start, minus the loopback
    // ones.
    EXPECT_EQ(runner->addedRoutes(), (QStringList{"203.0.113.5", "198.51.100.7"}));

    // The log starts with the header and then carries the core's lines.
    EXPECT_EQ(headerLines(logPath()).size(), 1);
    EXPECT_TRUE(readAll(logPath()).contains("started"));
    EXPECT_TRUE(runner->lastLines().join('\n').contains("started"));

    // Real bytes through the core's HTTP inbound show up in the counters.
    QNetworkAccessManager viaCore;
    // Requests sent to httpPort enter the core's "http-in" inbound, which the routing rule sends
    // out through the "proxy" outbound to the test server.
    viaCore.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", httpPort));
    // The reply is owned by the unique_ptr and deleted when the coroutine ends; co_await on the
    // QNetworkReply pointer resumes once the reply has finished.
    auto fetch = [](QNetworkAccessManager* manager, QUrl url) -> QCoro::Task<QByteArray> {
        std::unique_ptr<QNetworkReply> reply(manager->get(QNetworkRequest(url)));
        co_await reply.get();
        co_return reply->readAll();
    };
    EXPECT_EQ(runTask(fetch(&viaCore, origin.url("/page"))), page);
    // The counters are read after the fetch: down must cover at least the 5000-byte page and up
    // must show the request bytes.
    const auto traffic = runTask(runner->traffic());
    ASSERT_TRUE(traffic);
    EXPECT_GE(traffic->down, page.size());
    EXPECT_GT(traffic->up, 0);

    // Clearing the record isolates the calls stop() makes from those start() made.
    tools.clearCalls("ip");
    runTask(runner->stop());
    EXPECT_FALSE(runner->isRunning());
    // Routes are deleted in the order they were added, each as a /32 without a gateway.
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "203.0.113.5/32"},
                                       QStringList{"-4", "route", "delete", "198.51.100.7/32"}));
    EXPECT_TRUE(runner->addedRoutes().isEmpty());
    // With no core running, traffic() yields an empty optional instead of stale numbers.
    EXPECT_FALSE(runTask(runner->traffic())) << "no core, no counters";
    // Delivers any queued event, so an exit event posted during stop would be counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(exitedCount(), 0) << "a core the runner stops is not reported as exited";
}

// Both starts are created before either is awaited; the second replaces the first core without an
// exit event, and each core writes its own header.
TEST_F(CoreRunnerTest, TwoQuickStartsStopTheFirstCoreSilently) {
    StandinVpnServer server;
    auto runner = makeRunner();
    auto first = runner->start(vpnConfig(server.port()), {});
    auto second = runner->start(vpnConfig(server.port()), {});
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_TRUE(runner->isRunning());
    // At least one rather than exactly one, because the first core may report its start before the
    // second replaces it.
    ASSERT_TRUE(waitUntil([&] { return startedCount() >= 1; }));
    EXPECT_TRUE(waitUntil([&] { return headerLines(logPath()).size() == 2; }));
    EXPECT_EQ(exitedCount(), 0);
    // With an empty address list there is nothing to route, so not even the gateway query is run.
    EXPECT_TRUE(ipCalls().empty()) << "no server addresses, no gateway query";
    runTask(runner->stop());
}

TEST_F(CoreRunnerTest, EveryStartedLineIsOneEvent) {
    // The core prints its start line twice; each printed line must become its own CoreStarted
    // event.
    ScopedEnv env{{"STANDIN_CORE_STARTED_LINES", "2"}};
    StandinVpnServer server;
    auto runner = makeRunner();
    runTask(runner->start(vpnConfig(server.port()), {}));
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 2; }));
    runTask(runner->stop());
    // Stopping adds no events, so the count is still the two start lines.
    EXPECT_EQ(startedCount(), 2);
}

TEST_F(CoreRunnerTest, ACoreThatEndsByItselfIsReportedWithItsLastLinesAfterItsRoutesAreGone) {
    // The core prints 250 lines and then exits by itself with code 23.
    ScopedEnv env{{"STANDIN_CORE_LINES", "250"}, {"STANDIN_CORE_EXIT_CODE", "23"}};
    StandinVpnServer server;
    auto runner = makeRunner();
    int ipCallsAtExit = -1;
    // Connected after makeRunner's own handler, so it runs when the exit event arrives and records
    // how many "ip" calls had happened by then.
    QObject::connect(runner.get(), &XrayCoreRunner::coreEvent, [&](const CoreEvent& event) {
        if (std::holds_alternative<CoreExited>(event))
            ipCallsAtExit = static_cast<int>(ipCalls().size());
    });
    runTask(runner->start(vpnConfig(server.port()), {"203.0.113.5"}));
    ASSERT_TRUE(waitUntil([&] { return exitedCount() == 1; }));

    const auto& exited = std::get<CoreExited>(events.back());
    EXPECT_EQ(exited.exitCode, 23);
    const QStringList lines = exited.output.split('\n');
    ASSERT_EQ(lines.size(), 200);
    EXPECT_EQ(lines.front(), "line 51");
    EXPECT_EQ(lines.back(), "line 250");
    EXPECT_EQ(runner->lastLines(), lines);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_EQ(ipCallsAtExit, 3) << "query, add, then delete before the event";
    EXPECT_EQ(ipCalls().back(), (QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
    // Unlike the 200-line buffer, the log keeps every line from the first.
    EXPECT_TRUE(readAll(logPath()).contains("line 1\nline 2\n"));
}

TEST_F(CoreRunnerTest, AConfigurationTheCoreRefusesEndsWithItsReason) {
    auto runner = makeRunner();
    // Port 1 is never reached: with no outbounds the core refuses the configuration before
    // connecting anywhere.
    nlohmann::ordered_json config = vpnConfig(1);
    config["outbounds"] = nlohmann::ordered_json::array();
    runTask(runner->start(config, {}));
    ASSERT_TRUE(waitUntil([&] { return exitedCount() == 1; }));
    const auto& exited = std::get<CoreExited>(events.back());
    EXPECT_NE(exited.exitCode, 0);
    // The exit output must carry the core's own error text, which names the "outbounds" key.
    EXPECT_THAT(exited.output.toStdString(), ::testing::HasSubstr("\"outbounds\""));
    EXPECT_EQ(startedCount(), 0);
}

TEST_F(CoreRunnerTest, AnOversizedLogIsEmptiedBeforeTheNewHeaderAndASmallOneIsKept) {
    StandinVpnServer server;
    // The run folder is created here so a 2 MiB log can be in place before the runner's first
    // start.
    QDir().mkpath(runDir.filePath("run"));
    {
        QFile log(logPath());
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        // 2 MiB is over the default log limit, while what one short run writes stays under it.
        log.write(QByteArray(2 * 1024 * 1024, 'o'));
    }
    auto runner = makeRunner();
    runTask(runner->start(vpnConfig(server.port()), {}));
    runTask(runner->stop());
    QByteArray content = readAll(logPath());
    EXPECT_TRUE(content.startsWith("===== ")) << content.left(40).toStdString();
    // Well under 4096 bytes means the old 2 MiB content was dropped before the new header was
    // written.
    EXPECT_LT(content.size(), 4096);

    runTask(runner->start(vpnConfig(server.port()), {}));
    runTask(runner->stop());
    content = readAll(logPath());
    EXPECT_TRUE(content.startsWith("===== "));
    // The second start finds a small log, keeps it and appends its own header, so there are two.
    EXPECT_EQ(headerLines(logPath()).size(), 2) << "under the limit the log grows";
}

TEST_F(CoreRunnerTest, ACoreThatNeverReportsStartRunsUntilStopped) {
    // The core runs but never prints its start line.
    ScopedEnv env{{"STANDIN_CORE_NO_START", "1"}};
    StandinVpnServer server;
    auto runner = makeRunner();
    runTask(runner->start(vpnConfig(server.port()), {}));
    // The predicate never holds, so this only runs the event loop for 300 ms.
    waitUntil([] { return false; }, 300ms);
    EXPECT_TRUE(runner->isRunning());
    EXPECT_TRUE(events.empty());
    runTask(runner->stop());
    QCoreApplication::processEvents();
    // Stopping a core that never reported its start emits nothing either.
    EXPECT_TRUE(events.empty());
}

TEST_F(CoreRunnerTest, ACoreIgnoringTerminationIsNoLongerWaitedForAndEnded) {
    // The core ignores SIGTERM for 20 s, while stopWait allows only 300 ms.
    ScopedEnv env{{"STANDIN_CORE_IGNORE_TERM_MS", "20000"}};
    StandinVpnServer server;
    auto runner = makeRunner({}, {.stopWait = 300ms});
    runTask(runner->start(vpnConfig(server.port()), {"203.0.113.5"}));
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));
    // The banner line holding "pid" ends with the core's process id, so its last space-separated
    // word is the pid.
    const QString banner = runner->lastLines().filter("pid").value(0);
    const QString pid = banner.section(' ', -1);
    ASSERT_TRUE(QFileInfo::exists("/proc/" + pid)) << banner.toStdString();

    QElapsedTimer watch;
    watch.start();
    runTask(runner->stop());
    // stop() waits the full 300 ms for the core to end and then gives up waiting and ends it; far
    // less than the 20 s the core would ignore termination for.
    EXPECT_LT(watch.elapsed(), 3000);
    EXPECT_GE(watch.elapsed(), 300);
    // The route is deleted even though the core did not end on its own.
    EXPECT_EQ(ipCalls().back(), (QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
    // The process must disappear within 2 s of stop() returning, so the core is really ended and
    // not merely left running.
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists("/proc/" + pid); }, 2s));
    QCoreApplication::processEvents();
    // An ended core that the runner stopped still raises no exit event.
    EXPECT_EQ(exitedCount(), 0);
}

TEST_F(CoreRunnerTest, AMissingExecutableFailsTheStartBeforeAnyRouteIsAdded) {
    // An empty folder: no core executable to find.
    QTemporaryDir coreDir;
    auto runner = makeRunner(coreDir.path());
    // The start throws before the log or any route is touched.
    EXPECT_THROW(runTask(runner->start(vpnConfig(1), {"203.0.113.5"})), CoreUnavailableError);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_TRUE(runner->addedRoutes().isEmpty());
    // No recorded "ip" call may contain an "add" argument; a gateway query alone would not fail
    // this check.
    EXPECT_THAT(ipCalls(),
                ::testing::Not(::testing::Contains(::testing::Contains(QStringLiteral("add")))));
    EXPECT_TRUE(headerLines(logPath()).isEmpty()) << "no core, no log header";

    // Once the executable is there, the next core adds its route and its stop removes it.
    ASSERT_TRUE(QFile::copy(QStringLiteral(QVPN_STANDIN_CORE), coreDir.filePath("lumivor-core")));
    StandinVpnServer server;
    runTask(runner->start(vpnConfig(server.port()), {"203.0.113.5"}));
    EXPECT_EQ(runner->addedRoutes(), QStringList{"203.0.113.5"});
    tools.clearCalls("ip");
    runTask(runner->stop());
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
}

TEST_F(CoreRunnerTest, NoUsableGatewayStartsTheCoreWithoutRoutes) {
    // Neither default route is usable: the first has no gateway, the second leaves through the
    // interface the TUN inbound names.
    tools.add("ip", {.standardOutput = "default dev wg0 scope link\n"
                                       "default via 10.0.0.1 dev Lumivor metric 1\n"});
    StandinVpnServer server;
    auto runner = makeRunner();
    runTask(runner->start(vpnConfig(server.port()), {"203.0.113.5"}));
    // Only the query is run, no add, and the core still starts and reports its start.
    EXPECT_THAT(ipCalls(), ElementsAre(kQueryGateway));
    EXPECT_TRUE(runner->addedRoutes().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));
    runTask(runner->stop());
}

TEST_F(CoreRunnerTest, AStopRequestedDuringAStartEndsTheNewCore) {
    StandinVpnServer server;
    auto runner = makeRunner();
    // Both tasks are created before either is awaited, so the stop is asked for while the start is
    // still under way.
    auto started = runner->start(vpnConfig(server.port()), {"203.0.113.5"});
    auto stopped = runner->stop();
    runTask(std::move(started));
    runTask(std::move(stopped));
    EXPECT_FALSE(runner->isRunning());
    EXPECT_TRUE(runner->addedRoutes().isEmpty());
    // The route the start added is deleted by that stop, and the new core is not left running.
    EXPECT_EQ(ipCalls().back(), (QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
}

TEST_F(CoreRunnerTest, TrafficNeedsARunningCoreAndCountsTheServerOutbound) {
    StandinVpnServer server;
    auto runner = makeRunner();
    // Before any start there are no counters at all.
    EXPECT_FALSE(runTask(runner->traffic())) << "before any start";
    runTask(runner->start(vpnConfig(server.port()), {}));
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));
    // The synthetic traffic of the TUN inbound is counted on the server outbound.
    ASSERT_TRUE(waitUntil([&] {
        const auto traffic = runTask(runner->traffic());
        return traffic && traffic->down > 0;
    }));
    runTask(runner->stop());
}

TEST_F(CoreRunnerTest, ARouteThatCannotBeAddedIsNeitherRecordedNorDeletedLater) {
    // The user's own route to the second server exists already: "ip" refuses to add it.
    tools.add("ip", {.standardOutput = "default via 192.0.2.1 dev eth0 metric 100\n",
                     .script = "case \"$*\" in *'add 198.51.100.7/32'*) "
                               "echo 'RTNETLINK answers: File exists' >&2; exit 2;; esac"});
    StandinVpnServer server;
    auto runner = makeRunner();
    runTask(runner->start(vpnConfig(server.port()), {"203.0.113.5", "198.51.100.7"}));
    // The failed route is left out of both the in-memory list and the record file, so stop() does
    // not delete the user's own route.
    EXPECT_EQ(runner->addedRoutes(), QStringList{"203.0.113.5"});
    EXPECT_EQ(readAll(runner->routesRecordFile()), "203.0.113.5\n");

    tools.clearCalls("ip");
    runTask(runner->stop());
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
    // Once its last route is deleted the record file is removed.
    EXPECT_FALSE(QFileInfo::exists(runner->routesRecordFile()));
}

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool processEnded(int pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    return end < 0 || text.mid(end + 2, 1) == "Z";
}

// The child half of the next test: connects with two host routes, then waits to be killed.
TEST(CoreRunnerCrash, DISABLED_ChildConnectsAndWaits) {
    const QString runDir = qEnvironmentVariable("QVPN_RUNNER_CHILD_RUN_DIR");
    if (runDir.isEmpty())
        GTEST_SKIP() << "started only by RoutesOfARunKilledWhileConnectedAreSweptAtTheNextStart";
    LinuxHostRoutes routes;
    QNetworkAccessManager network;
    StandinVpnServer server;
    // The run folder comes from the parent, so the parent can read this core's log and route
    // record afterwards.
    XrayCoreRunner runner(QFileInfo(QStringLiteral(QVPN_STANDIN_CORE)).absolutePath(), runDir,
                          routes, network);
    bool started = false;
    QObject::connect(&runner, &XrayCoreRunner::coreEvent, [&](const CoreEvent& event) {
        started = started || std::holds_alternative<CoreStarted>(event);
    });
    runTask(runner.start(vpnConfig(server.port()), {"203.0.113.5", "198.51.100.7"}));
    ASSERT_TRUE(waitUntil([&] { return started; }));
    // The parent waits for this exact line; the flush pushes it through stdout's buffer while the
    // process sleeps.
    std::printf("connected\n");
    std::fflush(stdout);
    // The wait only keeps the process alive; the parent kills it long before the 30 s end.
    waitUntil([] { return false; }, 30s); // killed long before
}

TEST_F(CoreRunnerTest, RoutesOfARunKilledWhileConnectedAreSweptAtTheNextStart) {
    const QString run = runDir.filePath("run");
    QProcess child; // finds the fake "ip" through the inherited PATH
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QVPN_RUNNER_CHILD_RUN_DIR", run);
    child.setProcessEnvironment(environment);
    // Merged channels, so the "connected" line is seen whichever channel it arrives on.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=CoreRunnerCrash.DISABLED_ChildConnectsAndWaits",
                 "--gtest_also_run_disabled_tests"});
    QByteArray output;
    // readAll returns only the bytes not yet read, so the output is gathered across polls until
    // the line appears.
    ASSERT_TRUE(waitUntil(
        [&] {
            output += child.readAll();
            return output.contains("connected\n");
        },
        10s))
        << output.toStdString();
    // The record lists the routed addresses one per line in the order they were added.
    const QString record = QDir(run).filePath("host-routes.txt");
    EXPECT_EQ(readAll(record), "203.0.113.5\n198.51.100.7\n");

    // Killed while connected: nothing deletes its routes, but its core does not outlive it.
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(2000));
    static const QRegularExpression banner(QStringLiteral("stand-in core, pid (\\d+)"));
    // The core's pid is taken from its banner in the shared log.
    const auto pid = banner.match(QString::fromUtf8(readAll(logPath()))).captured(1).toInt();
    ASSERT_GT(pid, 0);
    // The core must end within 5 s of its parent; if it does not, it is killed here so it does not
    // outlive the test.
    const bool coreEnded = waitUntil([pid] { return processEnded(pid); }, 5s);
    if (!coreEnded)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(coreEnded) << "the core of a killed run ends with it";
    // The child ran the same fake "ip", so its calls are in the record and none deletes a route.
    EXPECT_THAT(ipCalls(), ::testing::Not(::testing::Contains(
                               QStringList{"-4", "route", "delete", "203.0.113.5/32"})));
    EXPECT_EQ(readAll(record), "203.0.113.5\n198.51.100.7\n") << "the record outlives the run";

    tools.clearCalls("ip");
    auto runner = makeRunner();
    // A new runner sweeps the record: each address is deleted in record order, then the record is
    // removed.
    runTask(runner->removeLeftoverRoutes());
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "203.0.113.5/32"},
                                       QStringList{"-4", "route", "delete", "198.51.100.7/32"}));
    EXPECT_FALSE(QFileInfo::exists(record));
    runTask(runner->removeLeftoverRoutes());
    // A second sweep finds no record and runs no "ip" call.
    EXPECT_EQ(ipCalls().size(), 2u) << "nothing is left to sweep";
}

TEST_F(CoreRunnerTest, TheSweepDeletesOnlyRecordedAddressesAndNeverTheRunnersOwn) {
    QDir().mkpath(runDir.filePath("run"));
    auto runner = makeRunner();
    {
        QFile record(runner->routesRecordFile());
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write("203.0.113.5\nnot-an-address\n127.0.0.1\n999.1.1.1\n 198.51.100.7 \n"
                     "203.0.113.5\n1.2.3.4;reboot\n");
    }
    runTask(runner->removeLeftoverRoutes());
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "203.0.113.5/32"},
                                       QStringList{"-4", "route", "delete", "198.51.100.7/32"}));
    EXPECT_FALSE(QFileInfo::exists(runner->routesRecordFile()));

    // A record of this runner's own routes is not a leftover: a late sweep leaves it alone.
    StandinVpnServer server;
    // The record now lists this runner's own live route, not a leftover.
    runTask(runner->start(vpnConfig(server.port()), {"192.0.2.77"}));
    tools.clearCalls("ip");
    runTask(runner->removeLeftoverRoutes());
    // The sweep runs no "ip" call and keeps the record while the route is this runner's.
    EXPECT_TRUE(ipCalls().empty());
    EXPECT_EQ(readAll(runner->routesRecordFile()), "192.0.2.77\n");
    runTask(runner->stop());
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "192.0.2.77/32"}));
    EXPECT_FALSE(QFileInfo::exists(runner->routesRecordFile()));
}

TEST_F(CoreRunnerTest, TheLogStaysWithinItsLimitWhileTheCoreRuns) {
    // 3000 lines against an 8192-byte limit force the log to be cut while the core runs.
    ScopedEnv env{{"STANDIN_CORE_LINES", "3000"}};
    StandinVpnServer server;
    auto runner = makeRunner({}, {.logSizeLimit = 8192});
    runTask(runner->start(vpnConfig(server.port()), {}));
    ASSERT_TRUE(waitUntil([&] { return runner->lastLines().value(199) == "line 3000"; }));
    const QByteArray content = readAll(logPath());
    EXPECT_LE(content.size(), 8192);
    // Trimming keeps the newest part: more than 2048 bytes, ending at the last two lines.
    EXPECT_GT(content.size(), 2048) << "the newer part is kept";
    EXPECT_TRUE(content.endsWith("line 2999\nline 3000\n"));
    EXPECT_TRUE(content.startsWith("line ")) << "it starts at a whole line";
    EXPECT_TRUE(runner->isRunning());
    runTask(runner->stop());
}

TEST_F(CoreRunnerTest, ACountersAnswerOverTheCapGivesNoCounters) {
    struct Case {
        int padding;
        bool counted;
    };
    // 1000 bytes of padding keeps the metrics answer under the cap; 2 MiB puts it over, and the
    // answer is then ignored.
    for (const Case c : {Case{1000, true}, Case{2 * 1024 * 1024, false}}) {
        SCOPED_TRACE(c.padding);
        ScopedEnv env{{"STANDIN_CORE_METRICS_PADDING", QByteArray::number(c.padding)}};
        StandinVpnServer server;
        auto runner = makeRunner();
        // The fixture is shared by both iterations, so the events of the first iteration are
        // dropped before the second start.
        events.clear();
        runTask(runner->start(vpnConfig(server.port()), {}));
        ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));
        EXPECT_EQ(runTask(runner->traffic()).has_value(), c.counted);
        runTask(runner->stop());
    }
}

TEST_F(CoreRunnerTest, TheTunnelCheckAsksThroughTheCoresOwnInboundAndCountsOnlyAnswers) {
    StandinVpnServer server;
    LocalServer probe(LocalServer::Scheme::Http);
    probe.route("/generate_204", LocalServer::Response{.status = 204});
    auto runner = makeRunner();
    // With no core running the check fails at once.
    EXPECT_FALSE(runTask(runner->checkTunnel(probe.url("/generate_204"), 1s))) << "no core";

    runTask(runner->start(vpnConfig(server.port()), {}));
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }));
    // The check port is distinct from the metrics port and is written into the configuration as
    // the last inbound, tagged "check-in".
    ASSERT_TRUE(runner->checkPort());
    EXPECT_NE(runner->checkPort(), runner->metricsPort());
    const auto config = nlohmann::ordered_json::parse(readAll(runner->configFile()).toStdString());
    EXPECT_EQ(config["inbounds"].back()["tag"], "check-in");
    EXPECT_EQ(config["inbounds"].back()["port"], *runner->checkPort());

    // The probe's 204 answer must arrive through the check inbound, the proxy outbound and the
    // test server.
    EXPECT_TRUE(runTask(runner->checkTunnel(probe.url("/generate_204"), 2s)));
    EXPECT_EQ(server.connectionCount(), 1) << "the answer came through the server";
    // The probe must see exactly one request, so the answer counted came from the probe.
    EXPECT_EQ(probe.requestsTo("/generate_204").size(), 1u);

    // The server takes the request and stays silent: no answer within the limit is a failure,
    // whatever the counters say.
    server.setFailure(StandinVpnServer::Failure::NeverAnswer);
    // The server accepts the request but never answers, so the check fails once its 300 ms limit
    // runs out.
    EXPECT_FALSE(runTask(runner->checkTunnel(probe.url("/generate_204"), 300ms)));
    // The server answers with status 502, which does not count as the probe's answer, so the check
    // fails.
    server.setFailure(StandinVpnServer::Failure::RefuseStatus, 502);
    EXPECT_FALSE(runTask(runner->checkTunnel(probe.url("/generate_204"), 2s)));
    runTask(runner->stop());
}

TEST_F(CoreRunnerTest, ReroutingMovesTheServersRoutesToTheGatewayOfNow) {
    StandinVpnServer server;
    auto runner = makeRunner();
    runTask(runner->start(vpnConfig(server.port()), {"203.0.113.5", "127.0.0.1", "198.51.100.7"}));
    ASSERT_EQ(runner->addedRoutes(), (QStringList{"203.0.113.5", "198.51.100.7"}));

    // The new network's gateway; the second address's route cannot be added there any more
    // (a route of someone else's took the address meanwhile).
    tools.add("ip", {.standardOutput = "default via 172.20.10.1 dev usb0 metric 100\n",
                     .script = "case \"$*\" in *add\\ 198.51.100.7*) exit 2;; esac"});
    // Calls are cleared so only the reroute's calls are compared.
    tools.clearCalls("ip");
    runTask(runner->rerouteServers());
    // One query, then for each route a delete and an add via the new gateway; the second add
    // fails.
    EXPECT_THAT(
        ipCalls(),
        ElementsAre(kQueryGateway, QStringList{"-4", "route", "delete", "203.0.113.5/32"},
                    QStringList{"-4", "route", "add", "203.0.113.5/32", "via", "172.20.10.1"},
                    QStringList{"-4", "route", "delete", "198.51.100.7/32"},
                    QStringList{"-4", "route", "add", "198.51.100.7/32", "via", "172.20.10.1"}));
    // A route that could not be added again is dropped from the list and the record, so stop()
    // will not delete it.
    EXPECT_EQ(runner->addedRoutes(), QStringList{"203.0.113.5"});
    EXPECT_EQ(readAll(runner->routesRecordFile()), "203.0.113.5\n");

    // No gateway now: nothing is touched.
    tools.add("ip", {.standardOutput = ""});
    tools.clearCalls("ip");
    runTask(runner->rerouteServers());
    // Only the query runs, and the recorded routes are left as they were.
    EXPECT_THAT(ipCalls(), ElementsAre(kQueryGateway));
    EXPECT_EQ(runner->addedRoutes(), QStringList{"203.0.113.5"});

    tools.clearCalls("ip");
    runTask(runner->stop());
    EXPECT_THAT(ipCalls(), ElementsAre(QStringList{"-4", "route", "delete", "203.0.113.5/32"}));
    // Without a core there is nothing to move.
    tools.clearCalls("ip");
    // With no core running, reroute runs no "ip" call, not even the query.
    runTask(runner->rerouteServers());
    EXPECT_TRUE(ipCalls().empty());
}

} // namespace
