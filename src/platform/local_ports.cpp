#include "platform/local_ports.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <memory>
#include <stdexcept>

namespace {

// Ports below are left to services that are configured with a number.
constexpr int kLowestPort = 20000;

} // namespace

int firstAutomaticPort() {
#ifdef Q_OS_LINUX
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    const int low = file.open(QIODevice::ReadOnly)
                        ? file.readAll().simplified().split(' ').value(0).toInt(&ok)
                        : 0;
    return ok && low > 0 ? low : 32768;
#else
    return 49152; // the default of Windows and macOS
#endif
}

std::vector<quint16> takeFreeLocalPorts(std::size_t count) {
    std::vector<std::unique_ptr<QTcpServer>> held;
    std::vector<quint16> ports;
    QString lastError;
    const auto take = [&](quint16 port) {
        auto probe = std::make_unique<QTcpServer>();
        if (!probe->listen(QHostAddress::LocalHost, port)) {
            lastError = probe->errorString();
            return false;
        }
        ports.push_back(probe->serverPort());
        held.push_back(std::move(probe));
        return true;
    };
    const int first = kLowestPort;
    const int end = firstAutomaticPort(); // exclusive
    const std::size_t room = end > first ? static_cast<std::size_t>(end - first) : 0;
    if (room >= 2 * count) {
        const auto start = static_cast<std::size_t>(
            QRandomGenerator::global()->bounded(static_cast<quint32>(room)));
        for (std::size_t step = 0; step < room && ports.size() < count; ++step)
            take(static_cast<quint16>(first + static_cast<int>((start + step) % room)));
    }
    while (ports.size() < count)
        if (!take(0))
            throw std::runtime_error("no free local port: " + lastError.toStdString());
    return ports;
}

quint16 takeFreeLocalPort() {
    return takeFreeLocalPorts(1).front();
}
