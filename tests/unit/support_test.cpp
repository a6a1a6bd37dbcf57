// The test support is what every other test stands on: a fault here would hide faults there.
#include "core/process.h"
#include "support/fake_tools.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/virtual_time.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;
using testsupport::runTask;

// A periodic timer fires at each multiple of its interval inside the advanced span, and a
// cancelled timer never fires. Timers due at the same instant fire in the order they were created.
TEST(VirtualTime, FiresDueTimersInOrderAndMovesTheClock) {
    VirtualTime time;
    const QDateTime start = time.now();
    std::vector<std::pair<QString, qint64>> fired;
    auto record = [&](QString name) {
        return [&, name] { fired.emplace_back(name, start.msecsTo(time.now())); };
    };
    time.singleShot(300ms, record("b"));
    time.singleShot(100ms, record("a"));
    const auto periodic = time.periodic(150ms, record("p"));
    const auto cancelled = time.singleShot(50ms, record("never"));
    time.cancel(cancelled);

    EXPECT_EQ(time.advance(320ms), 4); // a@100, p@150, p@300 then b@300 by creation order
    std::vector<std::pair<QString, qint64>> expected{
        {"a", 100}, {"p", 150}, {"b", 300}, {"p", 300}};
    // b was created before p, so at the shared instant 300 it fires first.
    EXPECT_EQ(fired, expected);
    // The clock ends exactly at the requested span, not at the last timer that fired.
    EXPECT_EQ(start.msecsTo(time.now()), 320);
    time.cancel(periodic);
    // With the periodic timer cancelled, nothing is left to fire, so the count is 0.
    EXPECT_EQ(time.advance(1000ms), 0);
}

TEST(VirtualTime, TimerScheduledFromACallbackFiresInTheSameAdvanceWhenDue) {
    VirtualTime time;
    int count = 0;
    std::function<void()> again = [&] {
        if (++count < 3)
            time.singleShot(10ms, again);
    };
    time.singleShot(10ms, again);
    // Traced: fires at 10, schedules for 20, fires at 20, schedules for 30; 30 is past 25, so it
    // waits. The next 5ms reaches 30 and the third call schedules nothing more.
    time.advance(25ms);
    EXPECT_EQ(count, 2);
    time.advance(5ms);
    EXPECT_EQ(count, 3);
}

TEST(RunTask, ReturnsValuesRethrowsErrorsAndTimesOut) {
    auto value = []() -> QCoro::Task<int> {
        QTimer timer;
        timer.start(10ms);
        co_await timer;
        co_return 42;
    };
    // The task awaits a real QTimer, so runTask must run an event loop until the task ends.
    EXPECT_EQ(runTask(value()), 42);

    auto failing = []() -> QCoro::Task<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    // An exception thrown inside the coroutine comes out of runTask itself.
    EXPECT_THROW(runTask(failing()), std::runtime_error);

    // The watchdog gives up on the task, but the task lives on: when it ends later it must not
    // touch the finished runTask (its slot and loop are gone or reused).
    QTimer slowTimer;
    // The timer and flag live in the test scope, so the abandoned coroutine can still reach them
    // after runTask returns.
    bool slowEnded = false;
    auto slow = [](QTimer* timer, bool* ended) -> QCoro::Task<> {
        timer->start(10s);
        co_await *timer;
        *ended = true;
    };
    // The second argument is the watchdog limit; 50ms runs out long before the 10s timer.
    EXPECT_THROW(runTask(slow(&slowTimer, &slowEnded), 50ms), testsupport::TaskTimedOut);
    // Restarting the timer with 0ms lets the abandoned coroutine resume and finish now.
    slowTimer.start(0ms);
    EXPECT_TRUE(testsupport::waitUntil([&] { return slowEnded; }, 2s));
}

TEST(FakeTools, RecordsArgumentsEnvironmentAndInputAndAnswersAsScripted) {
    FakeTools tools;
    // recordEnvironment names the variables to capture for each call; a name the caller did not
    // set is left out of the record.
    tools.add("powershell", {.standardOutput = "out\n",
                             .standardError = "err",
                             .exitCode = 3,
                             .recordEnvironment = {"LV_EXE", "LV_UNSET"}});
    // The arguments have spaces, quotes, Cyrillic and an empty string, to check that each one
    // reaches the fake program unchanged.
    ProcessRequest request{.program = "powershell",
                           .arguments = {"-NoProfile", "a b 'c'", "Путь с пробелом", ""},
                           .standardInput = "secret\nline2",
                           .environment = {{"LV_EXE", "C:\\Program Files\\Q-VPN\\lumivor.exe"}}};
    const ProcessResult result = runTask(runProcess(request));
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err");

    const auto calls = tools.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, QStringList({"-NoProfile", "a b 'c'", "Путь с пробелом", ""}));
    EXPECT_EQ(calls[0].standardInput, "secret\nline2");
    EXPECT_EQ(calls[0].environment.value("LV_EXE"), "C:\\Program Files\\Q-VPN\\lumivor.exe");
    EXPECT_FALSE(calls[0].environment.contains("LV_UNSET"));

    // Calls pile up per program in call order, and a call with no arguments still gets the
    // scripted answer.
    const ProcessResult second = runTask(runProcess({.program = "powershell"}));
    EXPECT_EQ(second.exitCode, 3);
    ASSERT_EQ(tools.calls("powershell").size(), 2u);
    EXPECT_TRUE(tools.calls("powershell")[1].arguments.isEmpty());
}

TEST(RunProcess, MissingProgramAndTimeout) {
    // A program that cannot be found ends with started false rather than an exception.
    const ProcessResult missing = runTask(runProcess({.program = "qvpn-no-such-tool"}), 2000ms);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.succeeded());

    FakeTools tools;
    // A script replaces the scripted answer with a shell body to run.
    tools.add("slow", {.script = "sleep 5"});
    // Its own 200ms timeout ends the 5s sleep: the process did start, and is marked timed out.
    const ProcessResult slow = runTask(runProcess({.program = "slow", .timeout = 200ms}));
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timedOut);
}

namespace {
// Returns the HTTP status and the body. Errors from ContentAccessDenied upward are HTTP-level,
// such as 403 and 404, so their body is still read; transport failures give "error:" plus Qt's
// message.
QCoro::Task<std::pair<int, QByteArray>> get(QNetworkAccessManager* nam, QUrl url) {
    QNetworkRequest request(url);
    // The 3000ms transfer timeout turns a stalled body into an error instead of a hang.
    request.setTransferTimeout(3000);
    request.setRawHeader("x-probe", "1");
    QNetworkReply* reply = nam->get(request);
    co_await reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->error() == QNetworkReply::NoError ||
                                    reply->error() >= QNetworkReply::ContentAccessDenied
                                ? reply->readAll()
                                : QByteArray("error:") + reply->errorString().toUtf8();
    // The reply belongs to the caller, and deleteLater frees it only once control is back in the
    // event loop.
    reply->deleteLater();
    co_return std::make_pair(status, body);
}
} // namespace

TEST(LocalServer, ServesScriptedAnswersOverVerifiedHttps) {
    LocalServer server;
    server.route("/api.php", LocalServer::Response{
                                 .status = 200, .headers = {{"x-test", "yes"}}, .body = "hello"});
    server.route("/dyn", [](const LocalServer::Request& r) {
        return LocalServer::Response{.status = 403, .body = r.queryItem("k").toUtf8()};
    });
    QNetworkAccessManager nam;
    // Routes match on the path alone, so the query string does not affect which route answers.
    auto [status, body] = runTask(get(&nam, server.url("/api.php?a=sub&k=abc")));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    // The handler reads the query, and the 403 body still comes back because get keeps HTTP-level
    // error bodies.
    auto [status2, body2] = runTask(get(&nam, server.url("/dyn?k=xyz")));
    EXPECT_EQ(status2, 403);
    EXPECT_EQ(body2, "xyz");
    // A path with no route gets 404.
    auto [status3, body3] = runTask(get(&nam, server.url("/missing")));
    EXPECT_EQ(status3, 404);

    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[0].queryItem("k"), "abc");
    // Header lookup ignores case: the request sent "x-probe".
    EXPECT_EQ(server.requests()[0].header("X-Probe"), "1");
}

TEST(LocalServer, DroppedAndStalledBodiesFailTheClient) {
    LocalServer server;
    // The connection closes after 100 of 10000 bytes, so the client gets a short body and an
    // error.
    server.route("/drop",
                 LocalServer::Response{.body = QByteArray(10000, 'x'), .dropAfterBytes = 100});
    // Sending stops after 10 bytes, and the client's transfer timeout in get ends the request.
    server.route("/stall",
                 LocalServer::Response{.body = QByteArray(1000, 'x'), .stallAfterBytes = 10});
    QNetworkAccessManager nam;
    auto [s1, b1] = runTask(get(&nam, server.url("/drop")));
    EXPECT_TRUE(b1.startsWith("error:")) << b1.left(80).constData();
    auto [s2, b2] = runTask(get(&nam, server.url("/stall")));
    EXPECT_TRUE(b2.startsWith("error:")) << b2.left(80).constData();
}

// Two requests sent at once on one connection: with keep-alive both are answered in order and
// the connection stays open; without it only the first is, and the server closes.
TEST(LocalServer, KeepAliveAnswersEachRequestOfAConnectionInOrder) {
    for (const bool keepAlive : {true, false}) {
        SCOPED_TRACE(keepAlive);
        // Plain HTTP, so the raw socket can send request lines itself.
        LocalServer server(LocalServer::Scheme::Http);
        server.setKeepAlive(keepAlive);
        server.route("/a", LocalServer::Response{.body = "first"});
        server.route("/b", LocalServer::Response{.status = 204});
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(socket.waitForConnected(3000));
        // Both requests go out in one write, before any answer arrives.
        socket.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray received;
        // Keeps reading until two status lines arrive or the server closes; closing is the
        // expected end without keep-alive.
        const bool bothAnswered = testsupport::waitUntil(
            [&] {
                received += socket.readAll();
                return received.count("HTTP/1.1 ") >= 2 ||
                       socket.state() == QAbstractSocket::UnconnectedState;
            },
            std::chrono::seconds(3));
        ASSERT_TRUE(bothAnswered);
        // Reads what arrived after the last poll.
        received += socket.readAll();
        if (keepAlive) {
            EXPECT_EQ(received.count("HTTP/1.1 "), 2) << received.constData();
            EXPECT_LT(received.indexOf("first"), received.indexOf("HTTP/1.1 204"));
            EXPECT_EQ(received.count("Connection: keep-alive"), 2);
            EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
        } else {
            EXPECT_EQ(received.count("HTTP/1.1 "), 1) << received.constData();
            EXPECT_TRUE(received.contains("Connection: close"));
        }
        // Without keep-alive the server records only the first request; the second is never
        // handled.
        EXPECT_EQ(server.requests().size(), keepAlive ? 2u : 1u);
    }
}

TEST(LocalServer, UntrustedWithoutTheTestCa) {
    // A fresh configuration without the extra CA must refuse the test certificate.
    LocalServer server;
    server.route("/", LocalServer::Response{.body = "x"});
    QNetworkAccessManager nam;
    QNetworkRequest request(server.url("/"));
    QSslConfiguration strict = QSslConfiguration::defaultConfiguration();
    // Only the system CAs are left in place of the default list, which the earlier tests rely on
    // to reach this server over HTTPS.
    strict.setCaCertificates(QSslConfiguration::systemCaCertificates());
    request.setSslConfiguration(strict);
    request.setTransferTimeout(3000);
    QNetworkReply* reply = nam.get(request);
    // Called without a limit, waitUntil waits for its default time.
    testsupport::waitUntil([reply] { return reply->isFinished(); });
    EXPECT_EQ(reply->error(), QNetworkReply::SslHandshakeFailedError);
    delete reply;
}
