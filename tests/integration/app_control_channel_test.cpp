// The control channel between a second start and the running program, in one process: a real
// local socket, requests written by hand so malformed and abandoned ones can be sent.
#include "core/signal_wait.h"
#include "platform/control_channel.h"
#include "support/run_task.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// Sends `line` and collects the answer line, or empty when the server closed without one.
QByteArray exchange(const QString& name, const QByteArray& line) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }, 2s))
        return "not connected";
    socket.write(line);
    QByteArray received;
    waitUntil(
        [&] {
            received += socket.readAll();
            return received.contains('\n') || socket.state() == QLocalSocket::UnconnectedState;
        },
        3s);
    received += socket.readAll();
    return received.trimmed();
}

struct Channel {
    QTemporaryDir dir;
    QString name = controlChannelName(dir.path());
    std::vector<ControlRequest> seen;
    int finished = 0;
    ControlServer server{[this](ControlRequest request) { return handle(std::move(request)); }};

    QCoro::Task<ControlReply> handle(ControlRequest request) {
        seen.push_back(request);
        if (request.command == "slow") {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(300);
            co_await SignalWait(&timer, 1s, &QTimer::timeout);
        }
        ++finished;
        co_return ControlReply{.exitCode = 3, .output = "вывод", .error = "ошибка"};
    }
};

} // namespace

TEST(ControlChannel, CarriesOneRequestAndOneReplyPerConnection) {
    Channel channel;
    ASSERT_TRUE(channel.server.listen(channel.name)) << channel.server.errorString().toStdString();
    EXPECT_TRUE(channel.name.startsWith(channel.dir.path()));
    // Only the owner can open the socket file.
    const auto permissions = QFileInfo(channel.name).permissions();
    EXPECT_EQ(permissions & (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                             QFileDevice::ReadOther | QFileDevice::WriteOther),
              0);

    const QByteArray answer = exchange(channel.name, encodeRequest({"select", {"127.0.0.1:443"}}));
    const auto reply = decodeReply(answer);
    ASSERT_TRUE(reply) << answer.toStdString();
    EXPECT_EQ(reply->exitCode, 3);
    EXPECT_EQ(reply->output, "вывод");
    EXPECT_EQ(reply->error, "ошибка");
    ASSERT_EQ(channel.seen.size(), 1u);
    EXPECT_EQ(channel.seen[0].command, "select");
    EXPECT_EQ(channel.seen[0].arguments, QStringList{"127.0.0.1:443"});
}

TEST(ControlChannel, MalformedRequestsAreAnsweredAsUsageErrorsWithoutRunningAnything) {
    Channel channel;
    ASSERT_TRUE(channel.server.listen(channel.name));
    for (const QByteArray& line :
         {QByteArray("not json\n"), QByteArray("[\"status\"]\n"), QByteArray("{\"command\":5}\n"),
          QByteArray("{\"command\":\"status\",\"arguments\":[1]}\n")}) {
        const auto reply = decodeReply(exchange(channel.name, line));
        ASSERT_TRUE(reply) << line.toStdString();
        EXPECT_EQ(reply->exitCode, 2);
        EXPECT_EQ(reply->error, "Непонятный запрос");
    }
    EXPECT_TRUE(channel.seen.empty());
}

TEST(ControlChannel, AClientThatLeavesBeforeTheAnswerDoesNotDisturbTheNext) {
    Channel channel;
    ASSERT_TRUE(channel.server.listen(channel.name));
    {
        QLocalSocket impatient;
        impatient.connectToServer(channel.name);
        ASSERT_TRUE(waitUntil([&] { return impatient.state() == QLocalSocket::ConnectedState; }));
        impatient.write(encodeRequest({"slow", {}}));
        ASSERT_TRUE(waitUntil([&] { return channel.seen.size() == 1; }));
        impatient.abort(); // gone while the handler still waits
    }
    ASSERT_TRUE(waitUntil([&] { return channel.finished == 1; }));
    const auto reply = decodeReply(exchange(channel.name, encodeRequest({"status", {}})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exitCode, 3);
}

TEST(ControlChannel, ASocketLeftByACrashedRunIsReplaced) {
    QTemporaryDir dir;
    const QString name = controlChannelName(dir.path());
    // A crashed run leaves its socket file behind; any file of that name blocks a listener.
    QFile stale(name);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    ControlServer server([](ControlRequest) -> QCoro::Task<ControlReply> {
        co_return ControlReply{.exitCode = 0, .output = "ok", .error = {}};
    });
    ASSERT_TRUE(server.listen(name)) << server.errorString().toStdString();
    const auto reply = decodeReply(exchange(name, encodeRequest({"status", {}})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->output, "ok");
}

TEST(ControlChannel, ClientReportsNoInstanceWhenNobodyListens) {
    QTemporaryDir dir;
    const auto result =
        ControlClient::send(controlChannelName(dir.path()), {"status", {}}, 200ms, 200ms);
    EXPECT_EQ(result.outcome, ControlClient::Outcome::noInstance);
}

// The positive case is every exchange above: the server checks each connection's peer.
TEST(ControlChannel, PeerCheckRefusesWhatIsNotAPeerOfThisUser) {
    // A descriptor that is not a socket has no peer to vouch for.
    QTemporaryDir dir;
    QFile file(dir.filePath("plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(peerIsCurrentUser(file.handle()));
}
