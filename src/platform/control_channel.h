#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ControlListener;
class QLocalSocket;

// One request over the control channel: a command of the command line (or "activate") and
// its arguments. Travels as one line of JSON; it never carries a key or a server credential.
struct ControlRequest {
    QString command;
    QStringList arguments;
};

// The answer: the exit code the command line ends with, and what it prints.
struct ControlReply {
    int exitCode = 0;
    QString output; // for standard output
    QString error;  // for standard error
};

// The address of the control channel: on Linux the socket file "control.sock" in `folder`, the
// user's private runtime folder (see runtime_folder.h); on Windows a named pipe named after
// `folder`, the data folder.
QString controlChannelName(const QString& folder);

// True when the peer of the connected local socket `descriptor` runs as the current user.
// (Defined by the platform's own source file.)
bool peerIsCurrentUser(std::intptr_t descriptor);
// The client's side of the same check: the listener behind the connected socket `descriptor`
// runs as the current user. (Unix; on Windows the console client checks the pipe's server.)
bool listenerIsCurrentUser(std::intptr_t descriptor);

// The running instance's end: a local socket that only the current user can open. Each
// connection carries one request and one reply, then closes.
class ControlServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<ControlReply>(ControlRequest)>;

    static constexpr qint64 kMaxRequestBytes = 65536;
    static constexpr std::chrono::milliseconds kRequestWait{5000};

    explicit ControlServer(Handler handler, QObject* parent = nullptr);
    ~ControlServer() override;

    // Listens on `name`. A socket file left by a crashed run is replaced: the caller holds the
    // single-instance claim, so no live instance can be behind it. False when listening fails.
    bool listen(const QString& name);
    QString errorString() const;
    // Stops listening and removes the socket file.
    void close();

private:
    void onConnection();
    QCoro::Task<> serve(QLocalSocket* socket);

    Handler handler_;
    std::unique_ptr<ControlListener> listener_;
};

// The second process's end. Blocking: the command line has nothing else to do meanwhile.
class ControlClient {
public:
    enum class Outcome { replied, noInstance, noReply, notOurs };
    struct Result {
        Outcome outcome = Outcome::noInstance;
        ControlReply reply;
    };

    // Connects (within `connectWait`), sends `request` and waits at most `replyWait` for the
    // answer. noInstance: nobody listens on `name`; noReply: the instance went away or did
    // not answer in time; notOurs: the listener runs as another user, so nothing is sent.
    static Result send(const QString& name, const ControlRequest& request,
                       std::chrono::milliseconds connectWait, std::chrono::milliseconds replyWait);
};

// The wire form of requests and replies (one JSON object per line), public for tests.
QByteArray encodeRequest(const ControlRequest& request);
std::optional<ControlRequest> decodeRequest(const QByteArray& line);
QByteArray encodeReply(const ControlReply& reply);
std::optional<ControlReply> decodeReply(const QByteArray& line);
