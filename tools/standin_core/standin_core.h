#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// Thrown for a configuration this core cannot run; the message is printed as the reason.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when the TUN adapter or its routes cannot be made (as the real core fails without the
// network rights): the core then ends without starting.
struct AdapterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TunAdapter;

struct Outbound {
    std::string tag;
    std::string protocol; // vless, http, freedom, blackhole, dns
    QString proxyHost;    // vless/http: the upstream HTTP proxy that stands in for the server
    quint16 proxyPort = 0;
};

struct Inbound {
    std::string tag;
    std::string protocol; // http or tun
    QHostAddress listen;
    quint16 port = 0;
    std::string adapterName;         // tun only
    std::vector<std::string> routes; // tun only: "autoSystemRoutingTable"
};

struct Rule {
    std::vector<std::string> inboundTags; // empty: any inbound
    std::string outboundTag;
    std::string balancerTag;
};

struct Balancer {
    std::string tag;
    std::vector<std::string> selector; // tag prefixes
    std::string fallbackTag;
};

struct Config {
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    std::vector<Rule> rules;
    std::vector<Balancer> balancers;
    std::optional<std::pair<QHostAddress, quint16>> metrics;
    bool usesGeoData = false;
};

// Reads the configuration; throws ConfigError with the reason for anything it cannot run.
Config parseConfig(const nlohmann::json& json);

struct Counters {
    qint64 uplink = 0;
    qint64 downlink = 0;
};

class Core;

// One client connection on an HTTP inbound: reads the request head, then carries the
// connection through the chosen outbound (CONNECT tunnels and plain proxied requests).
class ProxySession : public QObject {
    Q_OBJECT
public:
    ProxySession(Core& core, std::string inboundTag, QTcpSocket* client);

private:
    void onClientData();
    void onUpstreamConnected();
    void onUpstreamData();
    void startCarrying(const Outbound& outbound);
    void refuse(const QByteArray& statusLine);
    void finish();
    void pipe(QTcpSocket* from, QTcpSocket* to, bool upstreamToClient);

    Core& core_;
    std::string inboundTag_;
    QPointer<QTcpSocket> client_;
    QPointer<QTcpSocket> upstream_;
    QByteArray head_;
    QByteArray pendingRequest_; // plain request bytes to forward once connected
    QString destHost_;
    quint16 destPort_ = 0;
    bool headParsed_ = false;
    bool connectMethod_ = false;
    bool viaProxy_ = false; // the upstream is an HTTP proxy (vless/http outbound)
    bool awaitingProxyReply_ = false;
    bool carrying_ = false;
    std::string outboundTag_;
    QTimer connectTimer_;
};

// Carries the inbounds of a configuration. With many HTTP inbounds (a latency test) they are
// dealt out over one relay thread per processor, as the real core spreads its connections over
// all of them; the main thread keeps the metrics and the rest.
class Core : public QObject {
    Q_OBJECT
public:
    explicit Core(Config config);
    ~Core() override;

    // Opens every listener and makes the TUN adapters; throws ConfigError when one cannot
    // listen, AdapterError when an adapter cannot be made. With STANDIN_CORE_NO_ADAPTER=1 a
    // "tun" inbound makes no adapter and adds synthetic traffic instead (the demo, tests).
    void start();
    void count(const std::string& outboundTag, qint64 up, qint64 down);
    // The outbound that a connection from `inboundTag` is carried through.
    const Outbound* route(const std::string& inboundTag) const;
    QByteArray metricsBody() const;

private:
    struct RelayThread {
        std::unique_ptr<QThread> thread;
        QObject* home = nullptr; // lives on `thread`; parent of its listeners and sessions
    };

    void serveMetrics(QTcpSocket* socket);
    void startTun(const Inbound& in);
    void startRelayThreads(std::size_t httpInbounds);
    void stopRelayThreads();
    // Listens for `in` on the thread of `home`; the error text, or empty.
    QString listenOn(QObject* home, const Inbound& in);

    Config config_;
    mutable std::mutex countersMutex_; // sessions count from their relay threads
    std::map<std::string, Counters> counters_;
    std::vector<std::unique_ptr<QTcpServer>> servers_;
    std::vector<RelayThread> relayThreads_;
    std::vector<std::unique_ptr<TunAdapter>> adapters_;
    QTimer syntheticTraffic_;
};

} // namespace standin
