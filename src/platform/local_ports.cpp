#include "platform/local_ports.h"

#include <QTcpServer>
#include <random>
#include <stdexcept>

namespace {

constexpr quint16 kFirstPort = 20000;
constexpr quint16 kLastPort = 32767;
constexpr int kTries = 64;

bool canListen(quint16 port, quint16* taken) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, port))
        return false;
    *taken = probe.serverPort();
    return true;
}

} // namespace

quint16 takeFreeLocalPort() {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kFirstPort, kLastPort);
    quint16 port = 0;
    for (int i = 0; i < kTries; ++i)
        if (canListen(static_cast<quint16>(pick(random)), &port))
            return port;
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free local port: " + probe.errorString().toStdString());
    return probe.serverPort();
}
