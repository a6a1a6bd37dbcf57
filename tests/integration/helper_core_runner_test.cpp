// The core runner that goes through the helper service, against a fake helper in the test: a
// local server that speaks the helper's protocol (JSON lines, request ids, events) and can
// hold back answers, refuse or vanish.
#include "platform/helper_client.h"
#include "platform/helper_core_runner.h"
#include "platform/leak_guard.h"
#include "support/run_task.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::waitUntil;
using Json = nlohmann::json;

namespace {

// The helper's side of the socket. Each op is answered ok unless `answers` says otherwise;
// an answer of null is held back until release().
class FakeHelper : public QObject {
public:
    explicit FakeHelper(const QString& path) {
        server_.listen(path);
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* client = server_.nextPendingConnection()) {
                clients_.push_back(client);
                connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
            }
        });
    }

    std::map<std::string, std::function<Json(const Json&)>> answers;
    std::vector<Json> requests;
    Json helloFields = Json::object();

    std::vector<std::string> ops() const {
        std::vector<std::string> names;
        for (const Json& request : requests)
            names.push_back(request.value("op", ""));
        return names;
    }
    void send(const Json& message) {
        for (const QPointer<QLocalSocket>& client : clients_)
            if (client)
                client->write(QByteArray::fromStdString(message.dump()) + '\n');
    }
    void release() {
        for (auto& [client, reply] : held_)
            if (client)
                client->write(QByteArray::fromStdString(reply.dump()) + '\n');
        held_.clear();
    }
    bool holding() const { return !held_.empty(); }
    // Ends the connections; with `keepListening` the helper itself stays (and keeps the core).
    void vanish(bool keepListening = false) {
        for (const QPointer<QLocalSocket>& client : clients_)
            if (client)
                client->abort();
        if (!keepListening)
            server_.close();
    }

private:
    void read(QLocalSocket* client) {
        while (client->canReadLine()) {
            const Json request = Json::parse(client->readLine().trimmed().toStdString());
            requests.push_back(request);
            const std::string op = request.value("op", "");
            Json reply = {{"ok", true}};
            if (op == "hello") {
                reply = {{"ok", true}, {"version", 1}, {"running", false}, {"mine", false}};
                reply.update(helloFields);
            }
            if (const auto answer = answers.find(op); answer != answers.end())
                reply = answer->second(request);
            if (reply.is_null()) {
                held_.emplace_back(client, Json{{"id", request["id"]}, {"ok", true}});
                continue;
            }
            reply["id"] = request["id"];
            client->write(QByteArray::fromStdString(reply.dump()) + '\n');
        }
    }

    QLocalServer server_;
    std::vector<QPointer<QLocalSocket>> clients_;
    std::vector<std::pair<QPointer<QLocalSocket>, Json>> held_;
};

nlohmann::ordered_json config() {
    return nlohmann::ordered_json::parse(R"({"inbounds":[{"tag":"tun-in","protocol":"tun"}],
      "outbounds":[{"tag":"proxy","protocol":"vless"}]})");
}

class HelperCoreRunnerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString socketPath = dir.filePath("helper.sock");
    FakeHelper helper{socketPath};
    QNetworkAccessManager network;
    HelperRunnerLimits limits = [] {
        HelperRunnerLimits l;
        l.connect = 500ms;
        l.hello = 500ms;
        l.start = 800ms;
        l.stop = 800ms;
        return l;
    }();
    std::unique_ptr<HelperCoreRunner> runner = makeRunner();
    std::vector<CoreEvent> events;

    std::unique_ptr<HelperCoreRunner> makeRunner(std::optional<QString> socket = {}) {
        auto made = std::make_unique<HelperCoreRunner>(
            socket.value_or(socketPath), dir.filePath("run"), "/usr/local/lib/lumivor/lumivor-core",
            network, limits);
        QObject::connect(made.get(), &CoreRunner::coreEvent,
                         [this](const CoreEvent& event) { events.push_back(event); });
        return made;
    }
    QString coreLog() const {
        QFile file(runner->logFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    std::optional<CoreExited> exited() const {
        for (const CoreEvent& event : events)
            if (const auto* exit = std::get_if<CoreExited>(&event))
                return *exit;
        return std::nullopt;
    }
    int startedCount() const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [](const auto& e) {
            return std::holds_alternative<CoreStarted>(e);
        }));
    }
};

TEST_F(HelperCoreRunnerTest, StartSendsTheConfigurationAndTheEventsBecomeCoreEvents) {
    runTask(runner->start(config(), {"203.0.113.5"}));
    ASSERT_EQ(helper.ops(), (std::vector<std::string>{"hello", "subscribe", "start"}));
    const Json& start = helper.requests.back();
    EXPECT_EQ(start["serverIps"], Json::array({"203.0.113.5"}));
    EXPECT_EQ(start["geoDir"], dir.filePath("run/geo").toStdString());
    EXPECT_EQ(start["config"]["inbounds"][0]["tag"], "tun-in") << "the caller's keys are kept";
    ASSERT_TRUE(runner->metricsPort());
    EXPECT_EQ(start["config"]["metrics"]["listen"],
              "127.0.0.1:" + std::to_string(*runner->metricsPort()));
    EXPECT_TRUE(runner->isRunning());

    helper.send({{"event", "output"}, {"lines", {"core: listening", "core: started"}}});
    helper.send({{"event", "started"}});
    ASSERT_TRUE(waitUntil([&] { return startedCount() == 1; }, 2s));
    EXPECT_EQ(runner->lastLines(), (QStringList{"core: listening", "core: started"}));
    EXPECT_TRUE(coreLog().contains("запуск ядра =====\ncore: listening\ncore: started\n"))
        << coreLog().toStdString();

    runTask(runner->stop());
    EXPECT_EQ(helper.ops().back(), "stop");
    EXPECT_FALSE(runner->isRunning());
    // Output of a stopped core changes nothing here.
    helper.send({{"event", "output"}, {"lines", {"late line"}}});
    helper.send({{"event", "exited"}, {"exitCode", 0}, {"lines", {"late line"}}});
    QTest::qWait(100);
    EXPECT_FALSE(exited());
    EXPECT_FALSE(runner->lastLines().contains("late line"));
}

TEST_F(HelperCoreRunnerTest, AnExitOfTheCoreIsReportedWithItsCodeAndLastLines) {
    runTask(runner->start(config(), {}));
    helper.send({{"event", "output"}, {"lines", {"a"}}});
    helper.send({{"event", "exited"}, {"exitCode", 23}, {"lines", {"a", "Failed to start: x"}}});
    ASSERT_TRUE(waitUntil([&] { return exited().has_value(); }, 2s));
    EXPECT_EQ(*exited(), (CoreExited{23, "a\nFailed to start: x"}));
    EXPECT_FALSE(runner->isRunning());
    EXPECT_FALSE(runTask(runner->traffic())) << "no core, no counters";

    // The next start goes over the same connection.
    runTask(runner->start(config(), {}));
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"hello", "subscribe", "start", "start"}));
}

TEST_F(HelperCoreRunnerTest, ARefusalOfTheHelperFailsTheStartWithItsOwnText) {
    const QString refusal = QStringLiteral("VPN уже используется другим пользователем системы");
    helper.answers["start"] = [&](const Json&) {
        return Json{{"ok", false}, {"error", refusal.toStdString()}};
    };
    try {
        runTask(runner->start(config(), {}));
        FAIL() << "the start was refused";
    } catch (const CoreRunnerError& e) {
        EXPECT_EQ(e.message(), refusal);
    }
    EXPECT_FALSE(runner->isRunning());
    EXPECT_TRUE(coreLog().contains(refusal)) << "the refusal is in core.log";
    runTask(runner->stop());
    EXPECT_EQ(helper.ops().back(), "start") << "a refused start left nothing to stop";
}

// The helper may run a core that this program does not see as running: the answer to its start
// never came, or the connection broke while it ran (the helper keeps a tunnel whose owner
// went). Switching off must still reach the helper, or the tunnel would stay up unseen.
TEST_F(HelperCoreRunnerTest, AStopReachesTheHelperAfterAnUnansweredStartOrALostConnection) {
    helper.answers["start"] = [](const Json&) { return Json(); };
    EXPECT_THROW(runTask(runner->start(config(), {}), 3s), CoreRunnerError);
    EXPECT_FALSE(runner->isRunning());
    runTask(runner->stop(), 3s);
    EXPECT_EQ(helper.ops().back(), "stop");

    helper.answers.erase("start");
    runTask(runner->start(config(), {}));
    helper.vanish(/*keepListening=*/true);
    ASSERT_TRUE(waitUntil([&] { return exited().has_value(); }, 2s));
    EXPECT_FALSE(runner->isRunning());
    const std::size_t before = helper.requests.size();
    runTask(runner->stop(), 3s);
    const std::vector<std::string> ops = helper.ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end()),
              (std::vector<std::string>{"hello", "subscribe", "stop"}))
        << "over a new connection";
    // Stopped and confirmed: a second stop has nothing to do.
    runTask(runner->stop(), 3s);
    EXPECT_EQ(helper.requests.size(), before + 3);
}

// Each way the helper can fail a start ends the call with a clear error, within its limit.
TEST_F(HelperCoreRunnerTest, AHelperThatIsMissingSilentOrGoneFailsTheStartWithoutHanging) {
    struct Case {
        const char* what;
        bool listening;
        bool answers;
        bool vanishesWhileWaiting;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no helper listening", false, true, false, helpertext::unreachable("")},
        {"no answer", true, false, false, helpertext::noAnswer()},
        {"gone while the start waits", true, false, true, helpertext::connectionLost()},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("case%1.sock").arg(index++));
        FakeHelper local(c.listening ? path : dir.filePath("elsewhere.sock"));
        if (!c.answers)
            local.answers["start"] = [](const Json&) { return Json(); };
        auto fresh = makeRunner(path);
        QString message;
        auto task = [](HelperCoreRunner* r, QString* out) -> QCoro::Task<> {
            try {
                co_await r->start(config(), {});
            } catch (const CoreRunnerError& e) {
                *out = e.message();
            }
        }(fresh.get(), &message);
        if (c.vanishesWhileWaiting) {
            ASSERT_TRUE(waitUntil([&] { return local.holding(); }, 2s));
            local.vanish();
        }
        runTask(std::move(task), 3s);
        EXPECT_TRUE(message.startsWith(c.expected.left(30))) << message.toStdString();
        EXPECT_FALSE(fresh->isRunning());
        EXPECT_FALSE(exited()) << "a failed start is not also an exit";
    }
}

TEST_F(HelperCoreRunnerTest, AHelperThatVanishesWhileTheCoreRunsEndsItForTheController) {
    runTask(runner->start(config(), {}));
    helper.send({{"event", "output"}, {"lines", {"core: started"}}});
    ASSERT_TRUE(waitUntil([&] { return runner->lastLines().size() == 1; }, 2s));
    helper.vanish();
    ASSERT_TRUE(waitUntil([&] { return exited().has_value(); }, 2s));
    EXPECT_EQ(exited()->exitCode, -1);
    EXPECT_EQ(exited()->output, "core: started\n" + helpertext::connectionLost());
    EXPECT_FALSE(runner->isRunning());
}

TEST_F(HelperCoreRunnerTest, ATunnelOfThisUserThatStillRunsIsAdoptedAtStartUp) {
    helper.helloFields = {{"running", true},
                          {"mine", true},
                          {"owner", 1000},
                          {"metricsPort", 43210},
                          {"lastLines", {"core: started", "core: accepted"}}};
    runTask(runner->killLeftovers());
    EXPECT_TRUE(runner->isRunning());
    EXPECT_EQ(runner->metricsPort(), 43210);
    EXPECT_EQ(runner->lastLines(), (QStringList{"core: started", "core: accepted"}));
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"hello", "subscribe"})) << "nothing killed";

    // Its events reach this program now, and a stop ends it.
    helper.send({{"event", "output"}, {"lines", {"after adoption"}}});
    ASSERT_TRUE(waitUntil([&] { return runner->lastLines().size() == 3; }, 2s));
    runTask(runner->stop());
    EXPECT_EQ(helper.ops().back(), "stop");
    EXPECT_FALSE(runner->isRunning());
}

TEST_F(HelperCoreRunnerTest, AnotherUsersTunnelOrNoHelperIsNotAdopted) {
    helper.helloFields = {{"running", true}, {"mine", false}, {"owner", 1001}};
    runTask(runner->killLeftovers());
    EXPECT_FALSE(runner->isRunning());

    helper.vanish();
    auto alone = makeRunner();
    runTask(alone->killLeftovers()); // no helper: nothing to adopt, no error
    EXPECT_FALSE(alone->isRunning());
}

TEST_F(HelperCoreRunnerTest, AStopAskedWhileTheStartWaitsRunsAfterIt) {
    helper.answers["start"] = [](const Json&) { return Json(); };
    auto starting = runner->start(config(), {});
    auto stopping = runner->stop();
    ASSERT_TRUE(waitUntil([&] { return helper.holding(); }, 2s));
    EXPECT_EQ(helper.ops().back(), "start") << "the stop waits for the start";
    helper.release();
    runTask(std::move(starting), 3s);
    runTask(std::move(stopping), 3s);
    EXPECT_EQ(helper.ops().back(), "stop");
    EXPECT_FALSE(runner->isRunning());
}

TEST_F(HelperCoreRunnerTest, ARunnerDestroyedWhileARequestWaitsEndsItsCallsQuietly) {
    helper.answers["start"] = [](const Json&) { return Json(); };
    bool failed = false;
    auto starting = [](HelperCoreRunner* r, bool* out) -> QCoro::Task<> {
        try {
            co_await r->start(config(), {});
        } catch (const CoreRunnerError&) {
            *out = true;
        }
    }(runner.get(), &failed);
    auto stopping = runner->stop(); // queued behind the start
    ASSERT_TRUE(waitUntil([&] { return helper.holding(); }, 2s));
    runner.reset();
    runTask(std::move(starting), 2s);
    runTask(std::move(stopping), 2s);
    EXPECT_TRUE(failed);
    helper.release(); // an answer for a runner that is gone changes nothing
    QTest::qWait(50);
}

// The command line's way out when no program runs: a blocking request to the helper.
TEST_F(HelperCoreRunnerTest, NetworkChangesMoveRoutesInTheHelperAndTheCheckInboundGoesAlong) {
    runTask(runner->rerouteServers());
    EXPECT_EQ(helper.ops(), std::vector<std::string>{}) << "no tunnel, nothing to move";
    EXPECT_FALSE(runTask(runner->checkTunnel(QUrl("https://probe.invalid/"), 200ms)));

    runTask(runner->start(config(), {}));
    const Json& start = helper.requests.back();
    bool checkInbound = false;
    for (const Json& inbound : start["config"]["inbounds"])
        checkInbound |=
            inbound.value("listen", "") == "127.0.0.1" && inbound.value("protocol", "") == "http";
    EXPECT_TRUE(checkInbound) << start["config"].dump();
    runTask(runner->rerouteServers());
    EXPECT_EQ(helper.ops().back(), "reroute");

    helper.answers["reroute"] = [](const Json&) {
        return Json{{"ok", false}, {"error", "маршрут не добавлен"}};
    };
    runTask(runner->rerouteServers()); // a refusal is noted, never thrown at the controller
    EXPECT_TRUE(coreLog().contains("маршрут не добавлен"));
}

// The program's Linux guard asks the helper for the policy over a connection of its own.
TEST_F(HelperCoreRunnerTest, TheLeakGuardAsksTheHelperAndShowsItsRefusal) {
    qputenv("QVPN_HELPER_SOCKET", socketPath.toUtf8());
    const std::unique_ptr<LeakGuard> guard = makeLeakGuard(QStringLiteral("core"));
    qunsetenv("QVPN_HELPER_SOCKET");
    ASSERT_NE(guard, nullptr);

    EXPECT_EQ(runTask(guard->protect(true)), std::nullopt);
    ASSERT_FALSE(helper.requests.empty());
    EXPECT_EQ(helper.requests.back()["op"], "protect");
    EXPECT_EQ(helper.requests.back()["allowLan"], true);

    // Two calls at once: the second waits for the first's connection instead of replacing it.
    helper.answers["protect"] = [](const Json&) { return Json(); };
    helper.requests.clear();
    auto first = guard->protect(false);
    auto second = guard->unprotect();
    ASSERT_TRUE(waitUntil([&] { return helper.holding(); }, 2s));
    helper.release();
    EXPECT_EQ(runTask(std::move(first)), std::nullopt);
    runTask(std::move(second));
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"protect", "unprotect"}));

    const QString refusal = QStringLiteral("VPN уже используется другим пользователем системы");
    helper.answers["protect"] = [&](const Json&) {
        return Json{{"ok", false}, {"error", refusal.toStdString()}};
    };
    EXPECT_EQ(runTask(guard->protect(false)), refusal);

    helper.vanish();
    EXPECT_NE(runTask(guard->protect(false)), std::nullopt) << "no helper: the reason, no hang";
    runTask(guard->unprotect()); // quietly nothing
}

TEST(HelperCommandLine, DisconnectWithoutTheProgramAsksTheHelperToStop) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("helper.sock").toStdString();
    struct Case {
        std::string reply;
        std::optional<QString> expected;
    };
    const QString other = QStringLiteral("VPN уже используется другим пользователем системы");
    const std::vector<Case> cases = {
        {R"({"id":1,"ok":true})", std::nullopt},
        {R"({"id":1,"ok":false,"error":")" + other.toStdString() + R"("})", other},
        {"not json", helpertext::noAnswer()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ::unlink(path.c_str());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        std::string received;
        std::thread server([&] {
            const int client = ::accept(listener, nullptr, nullptr);
            char buffer[256];
            while (received.find('\n') == std::string::npos) {
                const ssize_t got = ::read(client, buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string line = c.reply + "\n";
            [[maybe_unused]] const auto sent = ::write(client, line.data(), line.size());
            ::close(client);
        });
        const auto result = stopTunnelThroughHelper(QString::fromStdString(path), 2s);
        server.join();
        ::close(listener);
        EXPECT_EQ(received, "{\"id\":1,\"op\":\"stop\"}\n");
        EXPECT_EQ(result, c.expected);
    }
    EXPECT_EQ(stopTunnelThroughHelper(dir.filePath("none.sock"), 1s).value_or("").left(30),
              helpertext::unreachable("").left(30));
}

TEST(HelperSettings, TheCoreComesFromTheHelpersSettingsOrTheDefault) {
    QTemporaryDir dir;
    const auto coreOf = [&](const QByteArray& content) {
        QFile file(dir.filePath("helper.conf"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        return helperCoreExecutable(file.fileName());
    };
    const QString fallback = QString::fromLatin1(kDefaultHelperCore);
    EXPECT_EQ(coreOf("# the core\ncore_user=lumivor-core\n core = /opt/x/lumivor-core \n"),
              "/opt/x/lumivor-core");
    EXPECT_EQ(coreOf("#core=/opt/commented\n"), fallback);
    EXPECT_EQ(coreOf("core=relative/path\n"), fallback) << "only absolute paths";
    EXPECT_EQ(helperCoreExecutable(dir.filePath("missing.conf")), fallback);
}

} // namespace
