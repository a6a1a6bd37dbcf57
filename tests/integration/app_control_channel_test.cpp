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
#include <csignal>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The command line believes only a listener of its own user: another user who got to the
// socket's name first could otherwise print a forged "connected" with exit code 0.
TEST(ControlChannel, ClientRefusesAListenerOfAnotherUser) {
    QTemporaryDir dir;
    const QString name = controlChannelName(dir.path());

    // The own listener is believed.
    ControlServer own([](ControlRequest) -> QCoro::Task<ControlReply> {
        co_return ControlReply{.exitCode = 0, .output = "ok", .error = {}};
    });
    ASSERT_TRUE(own.listen(name));
    // The client blocks; this thread's event loop has to serve meanwhile.
    std::future<ControlClient::Result> mine = std::async(std::launch::async, [name] {
        return ControlClient::send(name, {"status", {}}, 1s, 2s);
    });
    ASSERT_TRUE(waitUntil(
        [&] { return mine.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5s));
    EXPECT_EQ(mine.get().outcome, ControlClient::Outcome::replied);
    own.close();

    if (::geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root";
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(name);
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const char forged[] = "{\"exitCode\":0,\"output\":\"ПОДКЛЮЧЁН\",\"error\":\"\"}\n";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: another user listens and answers anything.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(server, 1) != 0)
            ::_exit(2);
        [[maybe_unused]] const ssize_t told = ::write(ready[1], "r", 1);
        const int client = ::accept(server, nullptr, nullptr);
        [[maybe_unused]] const ssize_t sent = ::write(client, forged, sizeof(forged) - 1);
        ::sleep(2);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";
    ::close(ready[0]);
    const auto foreign = ControlClient::send(name, {"status", {}}, 1s, 2s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(foreign.outcome, ControlClient::Outcome::notOurs);
    EXPECT_TRUE(foreign.reply.output.isEmpty());
}
