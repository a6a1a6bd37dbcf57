// The control channel's listener on Windows: the pipe server of win32_pipe.h, whose connected
// pipes become QLocalSockets on the GUI thread.
#include "platform/control_listener.h"
#include "platform/windows/win32_pipe.h"

#include <QList>
#include <QLocalSocket>
#include <memory>
#include <utility>
#include <windows.h>

namespace {

// A connected pipe on its way from the server's thread to the GUI thread; closed unless taken
// (the listener may be gone before the queued hand-over runs).
struct PipeOnTheWay {
    HANDLE pipe;
    ~PipeOnTheWay() {
        if (pipe)
            CloseHandle(pipe);
    }
    HANDLE take() { return std::exchange(pipe, nullptr); }
};

class PipeControlListener final : public ControlListener {
public:
    ~PipeControlListener() override {
        pipes_.close(); // joins the server's thread before anything it posts to can go
    }

    bool listen(const QString& name) override {
        unsigned long code = 0;
        const bool listening = pipes_.listen(
            name.toStdWString(),
            [this](void* pipe) {
                auto onTheWay = std::make_shared<PipeOnTheWay>(static_cast<HANDLE>(pipe));
                QMetaObject::invokeMethod(
                    this, [this, onTheWay] { accept(onTheWay->take()); }, Qt::QueuedConnection);
            },
            &code);
        if (!listening)
            error_ = QStringLiteral("CreateNamedPipe: ") + errorText(code);
        return listening;
    }

    QString errorString() const override { return error_; }

    void close() override { pipes_.close(); }

    QLocalSocket* nextPendingConnection() override {
        return pending_.isEmpty() ? nullptr : pending_.takeFirst();
    }

private:
    static QString errorText(unsigned long code) {
        if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)
            return QStringLiteral("the name is taken by another process");
        return QStringLiteral("system error ") + QString::number(code);
    }

    void accept(HANDLE pipe) {
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(reinterpret_cast<qintptr>(pipe))) {
            delete socket;
            CloseHandle(pipe);
            return;
        }
        pending_.append(socket);
        Q_EMIT newConnection();
    }

    win32::PipeServer pipes_;
    QList<QLocalSocket*> pending_;
    QString error_;
};

} // namespace

std::unique_ptr<ControlListener> makeControlListener() {
    return std::make_unique<PipeControlListener>();
}
