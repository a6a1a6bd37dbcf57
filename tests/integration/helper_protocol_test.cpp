// The helper's wire rules, with the daemon in this process and a plain local socket as the
// client: one JSON object a line, size and time caps, depth limit, answers to bad requests.
#include "helper/helper_daemon.h"
#include "helper/leak_protection.h"
#include "platform/host_routes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Replaces the host's route table with a recorder: each call is appended to `calls` in order as
// "gateway", "add <address>" or "delete <address>". The gateway always answers one fixed address
// and every add succeeds, so tests can check which route changes the daemon asked for, and in what
// order, without touching the system.
class RecordingRoutes final : public HostRoutes {
public:
    QCoro::Task<std::optional<QString>> defaultGateway() override {
        calls.append(QStringLiteral("gateway"));
        co_return QStringLiteral("192.0.2.1");
    }
    QCoro::Task<bool> addHostRoute(QString address, QString) override {
        calls.append(QStringLiteral("add ") + address);
        co_return true;
    }
    QCoro::Task<> deleteHostRoute(QString address) override {
        calls.append(QStringLiteral("delete ") + address);
        co_return;
    }
    QStringList calls;
};

class HelperProtocolTest : public testing::Test {
protected:
    // Each test gets its own temporary folder for the socket and run directory. corePath names a
    // file that is never created, so no core can run unless a test overrides it. Tests must change
    // settings_ before listen(), because the daemon takes them when it is built. The 4096-byte
    // request cap is what the 5000-byte pads below exceed, and the 300 ms partial limit is what
    // the stalled test waits out within its 2 s.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        settings_.socketPath = folder_.filePath(QStringLiteral("helper.sock"));
        settings_.runDir = folder_.path();
        settings_.corePath = folder_.filePath(QStringLiteral("no-core"));
        settings_.coreUid = 61234;
        settings_.coreGid = 61234;
        settings_.maxRequestBytes = 4096;
        settings_.partialRequestLimit = 300ms;
    }

    void listen() {
        // listen() returns an empty string on success and a message otherwise. The client connects
        // only after that. A failed ASSERT here returns only from this helper, but the test is
        // still marked failed.
        daemon_ = std::make_unique<HelperDaemon>(settings_, routes_, leak_);
        ASSERT_EQ(daemon_->listen(), QString());
        socket_.connectToServer(settings_.socketPath);
        ASSERT_TRUE(socket_.waitForConnected(2000));
    }

    // No newline is added, so a test can send half a line, an over-long tail or several lines in
    // one write. flush() pushes the bytes out without waiting for the event loop.
    void sendRaw(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }

    // The next line the helper sends, read while the event loop runs the daemon.
    Json nextReply() {
        QByteArray line;
        // qWaitFor spins the event loop, which is what lets the daemon in this process read and
        // answer. buffer_ keeps any bytes past the first newline, so when two replies arrive in
        // one read, the second is returned by the next call.
        const bool got = QTest::qWaitFor(
            [&] {
                buffer_ += socket_.readAll();
                const qsizetype newline = buffer_.indexOf('\n');
                if (newline < 0)
                    return false;
                line = buffer_.left(newline);
                buffer_.remove(0, newline + 1);
                return true;
            },
            5000);
        // A timeout yields an object with no id or ok rather than a failure, so the caller's
        // comparisons fail and print it. Json::parse throws if the line is not JSON.
        if (!got)
            return Json{{"timedOut", true}};
        return Json::parse(line.constData(), line.constData() + line.size());
    }

    // The answer to `request`; events that come first are skipped.
    Json ask(const Json& request) {
        sendRaw(QByteArray::fromStdString(request.dump()) + '\n');
        Json reply = nextReply();
        // Once a client has subscribed, event lines can come ahead of the answer, so any object
        // with an "event" key is skipped.
        while (reply.contains("event"))
            reply = nextReply();
        return reply;
    }

    bool closedWithin(std::chrono::milliseconds limit) {
        return QTest::qWaitFor([this] { return socket_.state() == QLocalSocket::UnconnectedState; },
                               static_cast<int>(limit.count()));
    }

    // Members are destroyed in reverse order: the client socket closes first, then the daemon
    // goes, before the routes_ and leak_ it was given, and the folder holding its socket is
    // removed last.
    QTemporaryDir folder_;
    HelperSettings settings_;
    RecordingRoutes routes_;
    UnavailableLeakProtection leak_;
    std::unique_ptr<HelperDaemon> daemon_;
    QLocalSocket socket_;
    QByteArray buffer_;
};

} // namespace

TEST_F(HelperProtocolTest, HelloDescribesAnIdleHelper) {
    listen();
    const Json hello = ask(Json{{"id", 7}, {"op", "hello"}});
    // ordered_json keeps keys in the order they were parsed, so this compares both the values and
    // the exact field order of the daemon's reply.
    EXPECT_EQ(hello.dump(), R"({"id":7,"ok":true,"version":1,"running":false,"owner":null,)"
                            R"("mine":false,"protection":"off"})");
}

TEST_F(HelperProtocolTest, BadRequestsAreAnsweredAndTheConnectionStays) {
    listen();
    struct Case {
        const char* name;
        QByteArray line;
        Json id;
        const char* error;
    };
    // When a line fails before its id is read, the reply's id is null. In the depth case, 101
    // brackets inside the outer object make 102 levels, which is over the limit; the 99 brackets
    // sent later make exactly 100.
    const Case cases[] = {
        {"not JSON", "{\"id\":1,", nullptr, "Неверный запрос"},
        {"not an object", "[1,2]", nullptr, "Неверный запрос"},
        {"no id", R"({"op":"hello"})", nullptr, "Неверный запрос"},
        {"id not an integer", R"({"id":"1","op":"hello"})", nullptr, "Неверный запрос"},
        {"no op", R"({"id":3})", nullptr, "Неверный запрос"},
        {"too deep",
         "{\"id\":4,\"op\":\"hello\",\"x\":" + QByteArray(101, '[') + QByteArray(101, ']') + "}",
         nullptr, "Запрос вложен слишком глубоко"},
        {"unknown op", R"({"id":5,"op":"format-disk"})", 5, "Неизвестная операция"},
        {"leak protection not there yet", R"({"id":6,"op":"protect","allowLan":true})", 6,
         "Защита от утечек недоступна"},
    };
    // Every case goes over the same connection, and each reply must be the one for its own case.
    // This shows that no bad line closes the connection or leaves stale output behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendRaw(c.line + '\n');
        const Json reply = nextReply();
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"], c.error);
    }
    // Exactly 100 levels are fine.
    sendRaw("{\"id\":8,\"op\":\"hello\",\"x\":" + QByteArray(99, '[') + QByteArray(99, ']') +
            "}\n");
    EXPECT_EQ(nextReply()["ok"], true);
    EXPECT_EQ(ask(Json{{"id", 9}, {"op", "stop"}})["ok"], true) << "a stop of nothing is fine";
    // Not one of these requests, the stop included, got as far as changing routes.
    EXPECT_TRUE(routes_.calls.isEmpty());
}

TEST_F(HelperProtocolTest, SeveralRequestsInOneWriteAreAnsweredInOrder) {
    listen();
    // All three lines arrive in a single write. The replies must come back one per line, in
    // request order, and nextReply's buffer separates them.
    sendRaw(R"({"id":1,"op":"hello"})"
            "\n"
            R"({"id":2,"op":"status"})"
            "\n"
            R"({"id":3,"op":"subscribe"})"
            "\n");
    EXPECT_EQ(nextReply()["id"], 1);
    EXPECT_EQ(nextReply()["id"], 2);
    EXPECT_EQ(nextReply()["id"], 3);
}

TEST_F(HelperProtocolTest, AnOversizedRequestClosesTheConnection) {
    listen();
    // The line never ends: the 5000-byte pad passes the 4096-byte cap, and the daemon must drop
    // the connection without waiting for a newline.
    sendRaw(R"({"id":1,"op":"hello","pad":")" + QByteArray(5000, 'a'));
    EXPECT_TRUE(closedWithin(2s));
}

TEST_F(HelperProtocolTest, AnOversizedCompleteLineClosesTheConnection) {
    listen();
    sendRaw(R"({"id":1,"op":"hello","pad":")" + QByteArray(5000, 'a') + "\"}\n");
    EXPECT_TRUE(closedWithin(2s));
}

TEST_F(HelperProtocolTest, AStalledPartialRequestClosesTheConnection) {
    listen();
    // Completed lines keep the connection; a tail that never ends does not.
    EXPECT_EQ(ask(Json{{"id", 1}, {"op", "hello"}})["ok"], true);
    // This tail stays incomplete past the 300 ms partial-request limit, and 2 s leaves margin for
    // the daemon's timer.
    sendRaw(R"({"id":2,"op":)");
    EXPECT_TRUE(closedWithin(2s));
}

TEST_F(HelperProtocolTest, AHostileStartIsRefusedBeforeAnyRouteOrFile) {
    listen();
    Json request;
    request["id"] = 4;
    request["op"] = "start";
    request["config"] = Json::parse(R"({"inbounds":[{"protocol":"tun"}],
        "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5"}]}}]})");
    // The second address is not the address of any VLESS server in config. Refusal must happen
    // before the gateway is asked (calls stay empty) and before the core's directory is created.
    request["serverIps"] = Json::array({"203.0.113.5", "192.0.2.77"});
    request["geoDir"] = "/nonexistent";
    const Json reply = ask(request);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "Конфигурация отклонена: serverIps не совпадает с адресами "
                              "серверов VLESS");
    EXPECT_TRUE(routes_.calls.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(daemon_->coreDir()));
}

TEST_F(HelperProtocolTest, OneUserCannotHoldMoreThanItsShareOfConnections) {
    // With a cap of 2, the fixture's socket and `second` are kept. `third` connects at the socket
    // level and is then dropped by the daemon. The first connection must still answer.
    settings_.maxConnectionsPerUser = 2;
    listen(); // the first connection
    QLocalSocket second;
    second.connectToServer(settings_.socketPath);
    ASSERT_TRUE(second.waitForConnected(2000));
    QLocalSocket third;
    third.connectToServer(settings_.socketPath);
    ASSERT_TRUE(third.waitForConnected(2000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&third] { return third.state() == QLocalSocket::UnconnectedState; }, 2000));
    EXPECT_EQ(second.state(), QLocalSocket::ConnectedState);
    EXPECT_EQ(ask(Json{{"id", 1}, {"op", "hello"}})["ok"], true);
}

// Root only: the stand-in core really runs (as uid 61234), in a network namespace of this test.
TEST_F(HelperProtocolTest, AStopKillsACoreThatIgnoresTerminationAfterTheWait) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the core as another user";
    // Only the test thread moves into the new namespace. Routes go to RecordingRoutes, so bringing
    // up loopback is all the network the core needs here.
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "cannot make a private network namespace";
    QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"});
    QDir(folder_.path()).mkdir(QStringLiteral("geo"));
    ::chmod(QFile::encodeName(folder_.path()).constData(), 0755);
    settings_.corePath = QStringLiteral(QVPN_STANDIN_CORE);
    // 1 << 20 is 1048576 bytes, which lifts the 4096-byte cap from SetUp for the larger start
    // request.
    settings_.maxRequestBytes = 1 << 20;
    settings_.stopWait = 300ms;
    // The core ignores termination for 60 s, far past the 300 ms stopWait, so only a kill after
    // the wait can end it quickly.
    settings_.coreEnvironment.insert(QStringLiteral("STANDIN_CORE_IGNORE_TERM_MS"),
                                     QStringLiteral("60000"));
    settings_.coreEnvironment.insert(QStringLiteral("STANDIN_CORE_NO_ADAPTER"),
                                     QStringLiteral("1"));
    listen();
    Json request;
    request["id"] = 1;
    request["op"] = "start";
    request["config"] = Json::parse(R"({"inbounds":[{"tag":"tun-in","protocol":"tun"}],
        "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[
            {"address":"203.0.113.5","port":443,"users":[{"id":"x"}]}]}}]})");
    request["serverIps"] = Json::array({"203.0.113.5"});
    request["geoDir"] = folder_.filePath(QStringLiteral("geo")).toStdString();
    ASSERT_EQ(ask(request)["ok"], true);
    QFile record(daemon_->coreRecordFile());
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // The pid is the first space-separated field of the record file.
    const pid_t core = record.readAll().split(' ').value(0).toInt();
    ASSERT_GT(core, 0);
    EXPECT_EQ(routes_.calls, QStringList({"gateway", "add 203.0.113.5"}));

    EXPECT_EQ(ask(Json{{"id", 3}, {"op", "subscribe"}})["ok"], true);
    // Each poll runs ask(), which spins the event loop, until the core's lastLines in hello
    // contain "started".
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            Json hello = ask(Json{{"id", 4}, {"op", "hello"}});
            return hello["lastLines"].dump().find("started") != std::string::npos;
        },
        5000))
        << "the core never started";
    // Signal 0 only checks that the process exists.
    ASSERT_EQ(::kill(core, 0), 0);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(ask(Json{{"id", 2}, {"op", "stop"}})["ok"], true);
    // Asked first, killed once the wait is over.
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(QTest::qWaitFor([core] { return ::kill(core, 0) != 0; }, 2000));
    // The host route added at start must be deleted after the stop, as the last route call.
    EXPECT_EQ(routes_.calls.last(), QStringLiteral("delete 203.0.113.5"));
}
