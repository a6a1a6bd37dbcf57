#include "support/standin_vpn_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <stdexcept>

class StandinVpnServer::Session : public QObject {
public:
    Session(StandinVpnServer& server, QTcpSocket* client)
        : QObject(&server), server_(server), client_(client) {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, &Session::onClientData);
        connect(client, &QTcpSocket::disconnected, this, &Session::close);
        if (server.failure_ == Failure::CloseAtOnce)
            QTimer::singleShot(0, this, [this] { client_->abort(), close(); });
    }

private:
    void onClientData() {
        if (!client_)
            return;
        if (upstream_ && upstream_->state() == QAbstractSocket::ConnectedState) {
            upstream_->write(client_->readAll());
            return;
        }
        buffer_ += client_->readAll();
        if (parsed_)
            return;
        const qsizetype end = buffer_.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        parsed_ = true;
        const QList<QByteArray> line = buffer_.left(buffer_.indexOf("\r\n")).split(' ');
        if (line.size() != 3)
            return reply("400 Bad Request");
        if (line[0] == "CONNECT") {
            tunnel_ = true;
            const QUrl authority(QStringLiteral("//") + QString::fromLatin1(line[1]));
            host_ = authority.host();
            port_ = static_cast<quint16>(authority.port(0));
            buffer_ = buffer_.mid(end + 4);
        } else {
            const QUrl url(QString::fromLatin1(line[1]));
            host_ = url.host();
            port_ = static_cast<quint16>(url.port(80));
            QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
            if (path.isEmpty())
                path = "/";
            if (url.hasQuery())
                path += "?" + url.query(QUrl::FullyEncoded).toLatin1();
            buffer_ = line[0] + " " + path + " " + line[2] + buffer_.mid(buffer_.indexOf("\r\n"));
        }
        server_.targets_.push_back(host_ + ":" + QString::number(port_));
        switch (server_.failure_) {
        case Failure::RefuseStatus:
            return reply(QByteArray::number(server_.refuseStatus_) + " Refused");
        case Failure::NeverAnswer:
            return;
        default:
            break;
        }
        QTimer::singleShot(server_.nextDelay(), this, &Session::carry);
    }

    void carry() {
        if (!client_)
            return;
        upstream_ = new QTcpSocket(this);
        connect(upstream_, &QTcpSocket::connected, this, [this] {
            if (tunnel_)
                client_->write("HTTP/1.1 200 Connection established\r\n\r\n");
            upstream_->write(buffer_);
            buffer_.clear();
        });
        connect(upstream_, &QTcpSocket::readyRead, this, [this] {
            if (client_)
                client_->write(upstream_->readAll());
        });
        connect(upstream_, &QTcpSocket::errorOccurred, this, [this] {
            if (upstream_->state() != QAbstractSocket::ConnectedState && !answered_)
                reply("502 Bad Gateway");
        });
        connect(upstream_, &QTcpSocket::disconnected, this, &Session::close);
        upstream_->connectToHost(host_, port_);
    }

    void reply(const QByteArray& status) {
        answered_ = true;
        if (client_)
            client_->write("HTTP/1.1 " + status +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close();
    }

    void close() {
        if (upstream_ && upstream_->bytesAvailable() > 0 && client_)
            client_->write(upstream_->readAll());
        if (client_ && client_->state() != QAbstractSocket::UnconnectedState)
            client_->disconnectFromHost();
        if (upstream_ && upstream_->state() != QAbstractSocket::UnconnectedState)
            upstream_->disconnectFromHost();
        const bool clientGone = !client_ || client_->state() == QAbstractSocket::UnconnectedState;
        const bool upstreamGone =
            !upstream_ || upstream_->state() == QAbstractSocket::UnconnectedState;
        if (clientGone && upstreamGone)
            deleteLater();
    }

    StandinVpnServer& server_;
    QPointer<QTcpSocket> client_;
    QPointer<QTcpSocket> upstream_;
    QByteArray buffer_;
    QString host_;
    quint16 port_ = 0;
    bool parsed_ = false;
    bool tunnel_ = false;
    bool answered_ = false;
};

StandinVpnServer::StandinVpnServer(int delayMs, QObject* parent, const QHostAddress& address)
    : QObject(parent), delayMs_(delayMs) {
    connect(&server_, &QTcpServer::newConnection, this, &StandinVpnServer::onConnection);
    if (!server_.listen(address, 0))
        throw std::runtime_error("stand-in VPN server could not listen");
}

StandinVpnServer::~StandinVpnServer() {
    server_.close();
}

void StandinVpnServer::queueDelays(std::vector<int> delaysMs) {
    queuedDelays_.insert(queuedDelays_.end(), delaysMs.begin(), delaysMs.end());
}

void StandinVpnServer::setFailure(Failure failure, int refuseStatus) {
    failure_ = failure;
    refuseStatus_ = refuseStatus;
}

void StandinVpnServer::shutDown() {
    server_.close();
}

int StandinVpnServer::nextDelay() {
    if (queuedDelays_.empty())
        return delayMs_;
    const int delay = queuedDelays_.front();
    queuedDelays_.pop_front();
    return delay;
}

void StandinVpnServer::onConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections_;
        new Session(*this, socket);
    }
}
