#include "standin_core.h"

#include "tun_adapter.h"

#include <QUrl>
#include <algorithm>

namespace standin {

namespace {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr int kUpstreamConnectLimitMs = 10000;
// What a TUN inbound adds to the first server outbound per tick, so counters move in the demo.
constexpr int kSyntheticTickMs = 200;
constexpr qint64 kSyntheticDown = 6000;
constexpr qint64 kSyntheticUp = 900;

std::string text(const nlohmann::json& object, const char* key, const std::string& fallback = {}) {
    if (!object.is_object() || !object.contains(key))
        return fallback;
    const auto& value = object.at(key);
    if (!value.is_string())
        throw ConfigError(std::string("\"") + key + "\" must be a string");
    return value.get<std::string>();
}

quint16 portNumber(const nlohmann::json& value, const std::string& where) {
    if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 65535)
        throw ConfigError(where + ": port must be a number from 1 to 65535");
    return static_cast<quint16>(value.get<int>());
}

const nlohmann::json& nonEmptyArray(const nlohmann::json& json, const char* key) {
    if (!json.contains(key) || !json.at(key).is_array() || json.at(key).empty())
        throw ConfigError(std::string("\"") + key + "\" is missing or empty");
    return json.at(key);
}

std::pair<QHostAddress, quint16> listenAddress(const std::string& value) {
    const auto colon = value.rfind(':');
    bool ok = false;
    const int port =
        colon == std::string::npos ? 0 : QString::fromStdString(value.substr(colon + 1)).toInt(&ok);
    QHostAddress address;
    if (!ok || port < 1 || port > 65535 ||
        !address.setAddress(QString::fromStdString(value.substr(0, colon))))
        throw ConfigError("metrics: bad listen address \"" + value + "\"");
    return {address, static_cast<quint16>(port)};
}

bool mentionsGeoData(const nlohmann::json& rule) {
    for (const char* key : {"domain", "ip"}) {
        if (!rule.contains(key) || !rule.at(key).is_array())
            continue;
        for (const auto& entry : rule.at(key))
            if (entry.is_string() && (entry.get<std::string>().starts_with("geosite:") ||
                                      entry.get<std::string>().starts_with("geoip:")))
                return true;
    }
    return false;
}

Outbound parseOutbound(const nlohmann::json& json) {
    if (!json.is_object())
        throw ConfigError("every outbound must be an object");
    Outbound out;
    out.tag = text(json, "tag");
    out.protocol = text(json, "protocol");
    const std::string where = "outbound \"" + out.tag + "\"";
    const nlohmann::json settings = json.value("settings", nlohmann::json::object());
    if (out.protocol == "vless" || out.protocol == "http") {
        const char* listKey = out.protocol == "vless" ? "vnext" : "servers";
        if (!settings.is_object() || !settings.contains(listKey) ||
            !settings.at(listKey).is_array() || settings.at(listKey).empty())
            throw ConfigError(where + ": no server given");
        const auto& server = settings.at(listKey).at(0);
        out.proxyHost = QString::fromStdString(text(server, "address"));
        if (out.proxyHost.isEmpty() || !server.contains("port"))
            throw ConfigError(where + ": server address or port missing");
        out.proxyPort = portNumber(server.at("port"), where);
    } else if (out.protocol != "freedom" && out.protocol != "blackhole" && out.protocol != "dns") {
        throw ConfigError(where + ": unknown protocol \"" + out.protocol + "\"");
    }
    return out;
}

Inbound parseInbound(const nlohmann::json& json) {
    if (!json.is_object())
        throw ConfigError("every inbound must be an object");
    Inbound in;
    in.tag = text(json, "tag");
    in.protocol = text(json, "protocol");
    const std::string where = "inbound \"" + in.tag + "\"";
    if (in.protocol == "http") {
        const std::string listen = text(json, "listen", "127.0.0.1");
        if (!in.listen.setAddress(QString::fromStdString(listen)))
            throw ConfigError(where + ": bad listen address \"" + listen + "\"");
        if (!json.contains("port"))
            throw ConfigError(where + ": port missing");
        in.port = portNumber(json.at("port"), where);
    } else if (in.protocol == "tun") {
        const nlohmann::json settings = json.value("settings", nlohmann::json::object());
        in.adapterName = text(settings, "name", "tun0");
        if (settings.is_object() && settings.contains("autoSystemRoutingTable")) {
            const auto& routes = settings.at("autoSystemRoutingTable");
            if (!routes.is_array())
                throw ConfigError(where + ": autoSystemRoutingTable must be a list");
            for (const auto& route : routes) {
                if (!route.is_string())
                    throw ConfigError(where + ": every route must be a string");
                in.routes.push_back(route.get<std::string>());
            }
        }
    } else {
        throw ConfigError(where + ": unknown protocol \"" + in.protocol + "\"");
    }
    return in;
}

QByteArray statusLine(int code, const char* reason) {
    return "HTTP/1.1 " + QByteArray::number(code) + " " + reason + "\r\n";
}

} // namespace

Config parseConfig(const nlohmann::json& json) {
    if (!json.is_object())
        throw ConfigError("the configuration must be a JSON object");
    Config config;
    for (const auto& in : nonEmptyArray(json, "inbounds"))
        config.inbounds.push_back(parseInbound(in));
    for (const auto& out : nonEmptyArray(json, "outbounds"))
        config.outbounds.push_back(parseOutbound(out));

    const nlohmann::json routing = json.value("routing", nlohmann::json::object());
    for (const auto& r : routing.value("rules", nlohmann::json::array())) {
        if (mentionsGeoData(r))
            config.usesGeoData = true;
        // Only rules chosen by inbound (and network) are followed: the stand-in does not
        // look at destinations, so rules matching domains, addresses or ports are skipped.
        if (!r.is_object() || r.contains("domain") || r.contains("ip") || r.contains("port"))
            continue;
        Rule rule;
        for (const auto& tag : r.value("inboundTag", nlohmann::json::array()))
            if (tag.is_string())
                rule.inboundTags.push_back(tag.get<std::string>());
        rule.outboundTag = text(r, "outboundTag");
        rule.balancerTag = text(r, "balancerTag");
        config.rules.push_back(rule);
    }
    for (const auto& b : routing.value("balancers", nlohmann::json::array())) {
        Balancer balancer;
        balancer.tag = text(b, "tag");
        for (const auto& prefix : b.value("selector", nlohmann::json::array()))
            if (prefix.is_string())
                balancer.selector.push_back(prefix.get<std::string>());
        balancer.fallbackTag = text(b, "fallbackTag");
        config.balancers.push_back(balancer);
    }
    for (const Rule& rule : config.rules) {
        const auto known = [&](const auto& list, const std::string& tag) {
            return std::any_of(list.begin(), list.end(),
                               [&](const auto& item) { return item.tag == tag; });
        };
        if (!rule.outboundTag.empty() && !known(config.outbounds, rule.outboundTag))
            throw ConfigError("routing: unknown outbound \"" + rule.outboundTag + "\"");
        if (!rule.balancerTag.empty() && !known(config.balancers, rule.balancerTag))
            throw ConfigError("routing: unknown balancer \"" + rule.balancerTag + "\"");
    }
    if (json.contains("metrics"))
        config.metrics = listenAddress(text(json.at("metrics"), "listen"));
    return config;
}

Core::Core(Config config) : config_(std::move(config)) {
    for (const Outbound& out : config_.outbounds)
        counters_[out.tag];
}

Core::~Core() {
    adapters_.clear(); // their routes go first
    stopRelayThreads();
}

void Core::startRelayThreads(std::size_t httpInbounds) {
    if (httpInbounds < 2)
        return;
    const std::size_t count =
        std::min<std::size_t>(std::max(1, QThread::idealThreadCount()), httpInbounds);
    for (std::size_t i = 0; i < count; ++i) {
        RelayThread relay;
        relay.thread = std::make_unique<QThread>();
        relay.thread->setObjectName(QStringLiteral("relay-%1").arg(i));
        relay.home = new QObject;
        relay.home->moveToThread(relay.thread.get());
        relay.thread->start();
        relayThreads_.push_back(std::move(relay));
    }
}

void Core::stopRelayThreads() {
    for (RelayThread& relay : relayThreads_) {
        // Listeners and sessions are destroyed on the thread they live on.
        QObject* home = relay.home;
        QMetaObject::invokeMethod(
            home, [home] { delete home; }, Qt::BlockingQueuedConnection);
        relay.thread->quit();
        relay.thread->wait();
    }
    relayThreads_.clear();
}

QString Core::listenOn(QObject* home, const Inbound& in) {
    QString error;
    const std::string tag = in.tag;
    auto listen = [&] {
        auto* server = new QTcpServer(home);
        if (!server->listen(in.listen, in.port)) {
            error = server->errorString();
            delete server;
            return;
        }
        connect(server, &QTcpServer::newConnection, server, [this, server, tag] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                (new ProxySession(*this, tag, socket))->setParent(server);
        });
    };
    if (home->thread() == QThread::currentThread())
        listen();
    else
        QMetaObject::invokeMethod(home, listen, Qt::BlockingQueuedConnection);
    return error;
}

void Core::start() {
    startRelayThreads(static_cast<std::size_t>(
        std::count_if(config_.inbounds.begin(), config_.inbounds.end(),
                      [](const Inbound& in) { return in.protocol == "http"; })));
    std::size_t nextRelay = 0;
    for (const Inbound& in : config_.inbounds) {
        if (in.protocol == "tun") {
            startTun(in);
            continue;
        }
        QObject* home = relayThreads_.empty()
                            ? static_cast<QObject*>(this)
                            : relayThreads_[nextRelay++ % relayThreads_.size()].home;
        const QString error = listenOn(home, in);
        if (!error.isEmpty()) {
            stopRelayThreads();
            throw ConfigError("inbound \"" + in.tag + "\": cannot listen on port " +
                              std::to_string(in.port) + ": " + error.toStdString());
        }
    }
    if (config_.metrics) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(config_.metrics->first, config_.metrics->second)) {
            stopRelayThreads();
            throw ConfigError("metrics: cannot listen on port " +
                              std::to_string(config_.metrics->second) + ": " +
                              server->errorString().toStdString());
        }
        QTcpServer* raw = server.get();
        connect(raw, &QTcpServer::newConnection, this, [this, raw] {
            while (QTcpSocket* socket = raw->nextPendingConnection())
                serveMetrics(socket);
        });
        servers_.push_back(std::move(server));
    }
}

void Core::startTun(const Inbound& in) {
    const auto first = std::find_if(config_.outbounds.begin(), config_.outbounds.end(),
                                    [](const Outbound& out) { return out.proxyPort != 0; });
    const std::string tag = first != config_.outbounds.end() ? first->tag : std::string();
    if (qEnvironmentVariableIntValue("STANDIN_CORE_NO_ADAPTER") != 1) {
        try {
            // Packets sent into the tunnel count as sent through the first server outbound.
            adapters_.push_back(
                std::make_unique<TunAdapter>(in.adapterName, in.routes, [this, tag](qint64 bytes) {
                    if (!tag.empty())
                        count(tag, bytes, 0);
                }));
        } catch (const std::runtime_error& error) {
            stopRelayThreads();
            throw AdapterError(error.what());
        }
        std::printf("inbound \"%s\": TUN adapter \"%s\" up with %zu routes\n", in.tag.c_str(),
                    in.adapterName.c_str(), adapters_.back()->routes().size());
        std::fflush(stdout);
        return;
    }
    std::printf("inbound \"%s\": no TUN adapter \"%s\" (STANDIN_CORE_NO_ADAPTER=1); synthetic "
                "traffic on the first server outbound instead\n",
                in.tag.c_str(), in.adapterName.c_str());
    std::fflush(stdout);
    if (!tag.empty() && !syntheticTraffic_.isActive()) {
        connect(&syntheticTraffic_, &QTimer::timeout, this,
                [this, tag] { count(tag, kSyntheticUp, kSyntheticDown); });
        syntheticTraffic_.start(kSyntheticTickMs);
    }
}

void Core::count(const std::string& outboundTag, qint64 up, qint64 down) {
    const std::lock_guard lock(countersMutex_);
    Counters& counters = counters_[outboundTag];
    counters.uplink += up;
    counters.downlink += down;
}

const Outbound* Core::route(const std::string& inboundTag) const {
    const auto outbound = [this](const std::string& tag) -> const Outbound* {
        for (const Outbound& out : config_.outbounds)
            if (out.tag == tag)
                return &out;
        return nullptr;
    };
    for (const Rule& rule : config_.rules) {
        if (!rule.inboundTags.empty() && std::find(rule.inboundTags.begin(), rule.inboundTags.end(),
                                                   inboundTag) == rule.inboundTags.end())
            continue;
        if (!rule.outboundTag.empty())
            return outbound(rule.outboundTag);
        for (const Balancer& balancer : config_.balancers) {
            if (balancer.tag != rule.balancerTag)
                continue;
            // No observatory here: the fallback (the caller's fastest) carries everything.
            if (const Outbound* fallback = outbound(balancer.fallbackTag))
                return fallback;
            for (const Outbound& out : config_.outbounds)
                for (const std::string& prefix : balancer.selector)
                    if (out.tag.starts_with(prefix))
                        return &out;
        }
        return nullptr;
    }
    return &config_.outbounds.front();
}

QByteArray Core::metricsBody() const {
    nlohmann::ordered_json outbound = nlohmann::ordered_json::object();
    const std::lock_guard lock(countersMutex_);
    for (const auto& [tag, counters] : counters_)
        outbound[tag] = {{"downlink", counters.downlink}, {"uplink", counters.uplink}};
    nlohmann::ordered_json body = {{"stats", {{"outbound", outbound}}}};
    // Test behaviour: valid JSON made as large as asked by trailing white space.
    const qsizetype padding = qEnvironmentVariableIntValue("STANDIN_CORE_METRICS_PADDING");
    return QByteArray::fromStdString(body.dump()) +
           QByteArray(std::max<qsizetype>(padding, 0), ' ');
}

void Core::serveMetrics(QTcpSocket* socket) {
    auto* head = new QByteArray;
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, socket, [head] { delete head; });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
        head->append(socket->readAll());
        if (head->size() > kMaxHeadBytes) {
            socket->abort();
            return;
        }
        const qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> requestLine = head->left(head->indexOf("\r\n")).split(' ');
        const bool wanted = requestLine.size() >= 2 && requestLine[0] == "GET" &&
                            QUrl(QString::fromLatin1(requestLine[1])).path() == "/debug/vars";
        const QByteArray body = wanted ? metricsBody() : QByteArray("not found\n");
        socket->write((wanted ? statusLine(200, "OK") : statusLine(404, "Not Found")) +
                      "Content-Type: " + (wanted ? "application/json" : "text/plain") +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        head->clear();
    });
}

ProxySession::ProxySession(Core& core, std::string inboundTag, QTcpSocket* client)
    : core_(core), inboundTag_(std::move(inboundTag)), client_(client) {
    client->setParent(this);
    connect(client, &QTcpSocket::readyRead, this, &ProxySession::onClientData);
    connect(client, &QTcpSocket::disconnected, this, &ProxySession::finish);
    connectTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this,
            [this] { refuse(statusLine(504, "Gateway Timeout")); });
}

void ProxySession::onClientData() {
    if (!client_)
        return;
    if (carrying_) {
        pipe(client_, upstream_, false);
        return;
    }
    if (headParsed_) {
        pendingRequest_ += client_->readAll();
        return;
    }
    head_ += client_->readAll();
    if (head_.size() > kMaxHeadBytes) {
        refuse(statusLine(431, "Request Header Fields Too Large"));
        return;
    }
    const qsizetype end = head_.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    headParsed_ = true;
    const QList<QByteArray> requestLine = head_.left(head_.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3) {
        refuse(statusLine(400, "Bad Request"));
        return;
    }
    if (requestLine[0] == "CONNECT") {
        connectMethod_ = true;
        const QUrl authority(QStringLiteral("//") + QString::fromLatin1(requestLine[1]));
        destHost_ = authority.host();
        destPort_ = static_cast<quint16>(authority.port(0));
        pendingRequest_ = head_.mid(end + 4);
    } else {
        const QUrl url(QString::fromLatin1(requestLine[1]));
        if (url.scheme() != QLatin1String("http")) {
            refuse(statusLine(400, "Bad Request"));
            return;
        }
        destHost_ = url.host();
        destPort_ = static_cast<quint16>(url.port(80));
        pendingRequest_ = head_;
    }
    if (destHost_.isEmpty() || destPort_ == 0) {
        refuse(statusLine(400, "Bad Request"));
        return;
    }
    const Outbound* outbound = core_.route(inboundTag_);
    if (!outbound || outbound->protocol == "blackhole" || outbound->protocol == "dns") {
        refuse(statusLine(502, "Bad Gateway"));
        return;
    }
    startCarrying(*outbound);
}

void ProxySession::startCarrying(const Outbound& outbound) {
    outboundTag_ = outbound.tag;
    viaProxy_ = outbound.proxyPort != 0;
    upstream_ = new QTcpSocket(this);
    connect(upstream_, &QTcpSocket::connected, this, &ProxySession::onUpstreamConnected);
    connect(upstream_, &QTcpSocket::readyRead, this, &ProxySession::onUpstreamData);
    connect(upstream_, &QTcpSocket::disconnected, this, &ProxySession::finish);
    connect(upstream_, &QTcpSocket::errorOccurred, this, [this] {
        if (!carrying_)
            refuse(statusLine(502, "Bad Gateway"));
    });
    connectTimer_.start(kUpstreamConnectLimitMs);
    if (viaProxy_)
        upstream_->connectToHost(outbound.proxyHost, outbound.proxyPort);
    else
        upstream_->connectToHost(destHost_, destPort_);
}

void ProxySession::onUpstreamConnected() {
    if (viaProxy_ && connectMethod_) {
        const QByteArray authority = destHost_.toUtf8() + ":" + QByteArray::number(destPort_);
        upstream_->write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        awaitingProxyReply_ = true;
        return;
    }
    connectTimer_.stop();
    carrying_ = true;
    if (connectMethod_) {
        client_->write(statusLine(200, "Connection established") + "\r\n");
    } else if (!viaProxy_) {
        // A direct origin wants the path form of the request line.
        const qsizetype lineEnd = pendingRequest_.indexOf("\r\n");
        QList<QByteArray> parts = pendingRequest_.left(lineEnd).split(' ');
        const QUrl url(QString::fromLatin1(parts[1]));
        parts[1] = url.path(QUrl::FullyEncoded).toLatin1();
        if (parts[1].isEmpty())
            parts[1] = "/";
        if (url.hasQuery())
            parts[1] += "?" + url.query(QUrl::FullyEncoded).toLatin1();
        pendingRequest_ = parts.join(' ') + pendingRequest_.mid(lineEnd);
    }
    if (!pendingRequest_.isEmpty()) {
        upstream_->write(pendingRequest_);
        core_.count(outboundTag_, pendingRequest_.size(), 0);
        pendingRequest_.clear();
    }
    if (client_ && client_->bytesAvailable() > 0)
        pipe(client_, upstream_, false);
}

void ProxySession::onUpstreamData() {
    if (!upstream_)
        return;
    if (carrying_) {
        pipe(upstream_, client_, true);
        return;
    }
    if (!awaitingProxyReply_)
        return;
    head_ = upstream_->peek(kMaxHeadBytes);
    const qsizetype end = head_.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head_.size() >= kMaxHeadBytes)
            refuse(statusLine(502, "Bad Gateway"));
        return;
    }
    upstream_->read(end + 4);
    const QList<QByteArray> reply = head_.left(head_.indexOf("\r\n")).split(' ');
    if (reply.size() < 2 || reply[1] != "200") {
        refuse(statusLine(502, "Bad Gateway"));
        return;
    }
    awaitingProxyReply_ = false;
    connectTimer_.stop();
    carrying_ = true;
    client_->write(statusLine(200, "Connection established") + "\r\n");
    if (!pendingRequest_.isEmpty()) {
        upstream_->write(pendingRequest_);
        core_.count(outboundTag_, pendingRequest_.size(), 0);
        pendingRequest_.clear();
    }
    if (upstream_->bytesAvailable() > 0)
        pipe(upstream_, client_, true);
    if (client_ && client_->bytesAvailable() > 0)
        pipe(client_, upstream_, false);
}

void ProxySession::pipe(QTcpSocket* from, QTcpSocket* to, bool upstreamToClient) {
    if (!from || !to)
        return;
    const QByteArray data = from->readAll();
    if (data.isEmpty())
        return;
    to->write(data);
    if (upstreamToClient)
        core_.count(outboundTag_, 0, data.size());
    else
        core_.count(outboundTag_, data.size(), 0);
}

void ProxySession::refuse(const QByteArray& line) {
    connectTimer_.stop();
    if (client_ && client_->state() == QAbstractSocket::ConnectedState && !carrying_) {
        client_->write(line + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        carrying_ = true; // nothing more is parsed or answered on this connection
    }
    if (upstream_)
        upstream_->abort();
    finish();
}

void ProxySession::finish() {
    // Carry what is still buffered, then close both sides; the session goes with the last one.
    if (carrying_ && client_ && upstream_) {
        if (upstream_->bytesAvailable() > 0)
            pipe(upstream_, client_, true);
        if (client_->bytesAvailable() > 0)
            pipe(client_, upstream_, false);
    }
    const auto open = [](QTcpSocket* socket) {
        return socket && socket->state() != QAbstractSocket::UnconnectedState;
    };
    if (open(client_))
        client_->disconnectFromHost();
    if (open(upstream_) && upstream_->state() != QAbstractSocket::ConnectingState)
        upstream_->disconnectFromHost();
    else if (open(upstream_))
        upstream_->abort();
    if (!open(client_) && !open(upstream_))
        deleteLater();
}

} // namespace standin
