// The control channel's listener on Linux: a socket file only the current user can open.
#include "platform/control_listener.h"

#include <QLocalServer>

namespace {

class LocalControlListener final : public ControlListener {
public:
    LocalControlListener() {
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        connect(&server_, &QLocalServer::newConnection, this, &ControlListener::newConnection);
    }

    bool listen(const QString& name) override {
        if (server_.listen(name))
            return true;
        if (server_.serverError() != QAbstractSocket::AddressInUseError)
            return false;
        // A socket file left by a crashed run: the single-instance claim proves no live
        // instance is behind it.
        QLocalServer::removeServer(name);
        return server_.listen(name);
    }

    QString errorString() const override { return server_.errorString(); }

    void close() override { server_.close(); }

    QLocalSocket* nextPendingConnection() override { return server_.nextPendingConnection(); }

private:
    QLocalServer server_;
};

} // namespace

std::unique_ptr<ControlListener> makeControlListener() {
    return std::make_unique<LocalControlListener>();
}
