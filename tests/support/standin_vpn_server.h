#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <deque>
#include <memory>
#include <vector>

// An HTTP proxy on 127.0.0.1 that stands in for one VPN server: the stand-in core treats a
// server outbound's address and port as such a proxy. Each connection can be held back by a
// chosen delay or fail in a chosen way, so latency tests see real, distinct timings. Carries
// CONNECT tunnels (TLS stays end to end between the client and the target) and plain
// requests with an absolute URL.
class StandinVpnServer : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        None,
        CloseAtOnce,  // accept, then close without a reply
        RefuseStatus, // answer every request with `refuseStatus`
        NeverAnswer,  // read the request and stay silent
    };

    // `address` other than loopback only inside a test's own network namespace.
    explicit StandinVpnServer(int delayMs = 0, QObject* parent = nullptr,
                              const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    ~StandinVpnServer() override;

    quint16 port() const { return server_.serverPort(); }
    // Delay before each connection is carried; queued delays are used first, one per
    // connection, then `delayMs`.
    void setDelay(int delayMs) { delayMs_ = delayMs; }
    void queueDelays(std::vector<int> delaysMs);
    void setFailure(Failure failure, int refuseStatus = 502);
    // Stops listening: later connections are refused by the system.
    void shutDown();

    int connectionCount() const { return connections_; }
    // Targets asked for ("host:port"), in order of arrival.
    std::vector<QString> targets() const { return targets_; }

private:
    class Session;
    void onConnection();
    int nextDelay();

    QTcpServer server_;
    int delayMs_ = 0;
    std::deque<int> queuedDelays_;
    Failure failure_ = Failure::None;
    int refuseStatus_ = 502;
    int connections_ = 0;
    std::vector<QString> targets_;
};
