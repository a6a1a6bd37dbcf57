#include "platform/helper_core_runner.h"

#include "core/tunnel_check_config.h"
#include "platform/local_ports.h"
#include "platform/url_tester.h"

#include <QDir>

namespace {

QCoro::Task<> nothing() {
    co_return;
}

// Runs `job` in its turn on `queue`; the queue lives as long as a call that waits on it.
QCoro::Task<> runQueued(std::shared_ptr<SerialQueue> queue, std::function<QCoro::Task<>()> job) {
    co_await queue->run(std::move(job));
}

// (Built outside coroutines: GCC 12 mishandles initializer lists inside them.)
nlohmann::ordered_json operation(const char* op) {
    nlohmann::ordered_json request;
    request["op"] = op;
    return request;
}

nlohmann::ordered_json startRequest(nlohmann::ordered_json config, quint16 metricsPort,
                                    quint16 checkPort, const QStringList& serverIps,
                                    const QString& geoDir) {
    nlohmann::ordered_json request = operation("start");
    addTunnelCheckInbound(config, checkPort);
    request["config"] = withStatistics(std::move(config), metricsPort);
    nlohmann::ordered_json ips = nlohmann::ordered_json::array();
    for (const QString& ip : serverIps)
        ips.push_back(ip.toStdString());
    request["serverIps"] = std::move(ips);
    request["geoDir"] = QDir::toNativeSeparators(geoDir).toStdString();
    return request;
}

QStringList textLines(const nlohmann::json& message, const char* key) {
    QStringList lines;
    const auto it = message.find(key);
    if (it == message.end() || !it->is_array())
        return lines;
    for (const auto& line : *it)
        if (line.is_string())
            lines << QString::fromStdString(line.get<std::string>());
    return lines;
}

} // namespace

HelperCoreRunner::HelperCoreRunner(QString socketPath, QString runDir, QString coreExecutable,
                                   QNetworkAccessManager& network, Limits limits, QObject* parent)
    : CoreRunner(parent), socketPath_(std::move(socketPath)), runDir_(std::move(runDir)),
      coreExecutable_(std::move(coreExecutable)), network_(network), limits_(limits) {}

// The connection goes with the runner; the helper keeps the tunnel as it is (a program that
// ends in order has stopped it first).
HelperCoreRunner::~HelperCoreRunner() {
    if (connection_) {
        connection_->disconnect(this);
        delete connection_.data();
    }
}

QString HelperCoreRunner::logFile() const {
    return QDir(runDir_).filePath(QStringLiteral("core.log"));
}

QString HelperCoreRunner::geoDir() const {
    return QDir(runDir_).filePath(QStringLiteral("geo"));
}

QCoro::Task<> HelperCoreRunner::queued(std::function<QCoro::Task<>()> job) {
    return runQueued(queue_, std::move(job));
}

// The jobs hold only a guarded pointer: a job whose turn comes after the runner went does
// nothing.
QCoro::Task<> HelperCoreRunner::start(nlohmann::ordered_json config, QStringList serverIps) {
    return queued([self = QPointer<HelperCoreRunner>(this), config = std::move(config),
                   serverIps = std::move(serverIps)]() mutable {
        return self ? self->_start(std::move(config), std::move(serverIps)) : nothing();
    });
}

QCoro::Task<> HelperCoreRunner::stop() {
    return queued(
        [self = QPointer<HelperCoreRunner>(this)] { return self ? self->_stop() : nothing(); });
}

QCoro::Task<> HelperCoreRunner::killLeftovers() {
    return queued(
        [self = QPointer<HelperCoreRunner>(this)] { return self ? self->_adopt() : nothing(); });
}

QCoro::Task<> HelperCoreRunner::removeLeftoverRoutes() {
    return nothing();
}

QCoro::Task<std::optional<ProxyTraffic>> HelperCoreRunner::traffic() {
    if (state_ != State::running || !metricsPort_)
        return []() -> QCoro::Task<std::optional<ProxyTraffic>> { co_return std::nullopt; }();
    return readCoreTraffic(&network_, *metricsPort_, limits_.core);
}

QCoro::Task<> HelperCoreRunner::rerouteServers() {
    return queued(
        [self = QPointer<HelperCoreRunner>(this)] { return self ? self->_reroute() : nothing(); });
}

QCoro::Task<> HelperCoreRunner::_reroute() {
    if (state_ == State::idle)
        co_return;
    QPointer<HelperCoreRunner> self(this);
    try {
        HelperConnection* connection = co_await _connection();
        co_await connection->request(operation("reroute"), limits_.stop);
    } catch (const HelperError& e) {
        // The tunnel check that follows a network change notices what this leaves broken.
        if (self)
            log_.append(QStringLiteral("lumivor-helper: маршруты не перенесены: ") + e.message());
    }
}

// The core runs in this user's network, so its loopback check inbound is reached directly. An
// adopted core's check port is not known here: it counts as silent, and the restart that
// follows writes a configuration with a known one.
QCoro::Task<bool> HelperCoreRunner::checkTunnel(QUrl url, std::chrono::milliseconds limit) {
    if (state_ != State::running || !checkPort_)
        co_return false;
    const std::optional<int> answered =
        co_await probeThroughProxy(std::move(url), *checkPort_, limit, limit);
    co_return answered.has_value();
}

QCoro::Task<HelperConnection*> HelperCoreRunner::_connection() {
    if (connection_ && connection_->isOpen())
        co_return connection_.data();
    QPointer<HelperCoreRunner> self(this);
    if (connection_)
        connection_->deleteLater();
    auto* connection = new HelperConnection(socketPath_, this);
    connection_ = connection;
    connect(connection, &HelperConnection::eventArrived, this, &HelperCoreRunner::onEvent);
    connect(connection, &HelperConnection::lost, this, [this, connection] { onLost(connection); });
    co_await connection->open(limits_.connect);
    const nlohmann::json hello = co_await connection->request(operation("hello"), limits_.hello);
    if (!self)
        throw HelperError(helpertext::connectionLost());
    hello_ = hello;
    try {
        // Events come only for this user's own tunnel; a refusal changes nothing here.
        co_await connection->request(operation("subscribe"), limits_.hello);
    } catch (const HelperError&) {
    }
    if (!self)
        throw HelperError(helpertext::connectionLost());
    co_return connection;
}

QCoro::Task<> HelperCoreRunner::_start(nlohmann::ordered_json config, QStringList serverIps) {
    QPointer<HelperCoreRunner> self(this);
    co_await _stop();
    if (!self)
        co_return;
    HelperConnection* connection = co_await _connection();
    if (!self)
        co_return;
    const std::vector<quint16> ports = takeFreeLocalPorts(2);
    metricsPort_ = ports[0];
    checkPort_ = ports[1];
    const nlohmann::ordered_json request =
        startRequest(std::move(config), *metricsPort_, *checkPort_, serverIps, geoDir());
    // Output and events that come right behind the answer belong to this run already.
    QDir().mkpath(runDir_);
    lastLines_.clear();
    log_.open(logFile(), limits_.core.logSizeLimit, QStringLiteral("запуск ядра"));
    state_ = State::starting;
    coreMayRun_ = true;
    try {
        co_await connection->request(request, limits_.start);
    } catch (const HelperError& e) {
        if (self) {
            state_ = State::idle;
            // A refusal started nothing; after a time-out or a loss the core may run there.
            if (dynamic_cast<const HelperRefusal*>(&e))
                coreMayRun_ = false;
            log_.append(QStringLiteral("lumivor-helper: ") + e.message());
            log_.close();
        }
        throw;
    }
    if (self && state_ == State::starting)
        state_ = State::running;
}

QCoro::Task<> HelperCoreRunner::_stop() {
    if (state_ == State::idle && !coreMayRun_)
        co_return;
    // Output of a core being stopped no longer changes anything here.
    state_ = State::idle;
    QPointer<HelperCoreRunner> self(this);
    QString failure;
    try {
        // Over a new connection when the old one was lost: the helper kept the core.
        HelperConnection* connection = co_await _connection();
        co_await connection->request(operation("stop"), limits_.stop);
        if (self)
            coreMayRun_ = false;
    } catch (const HelperError& e) {
        failure = e.message();
    }
    if (!self)
        co_return;
    // A helper that did not confirm is noted; a later start replaces the core in any case.
    if (!failure.isEmpty())
        log_.append(QStringLiteral("lumivor-helper: остановка не подтверждена: ") + failure);
    log_.close();
}

QCoro::Task<> HelperCoreRunner::_adopt() {
    QPointer<HelperCoreRunner> self(this);
    try {
        co_await _connection();
    } catch (const HelperError&) {
        co_return; // no helper now: the first start says so
    }
    if (!self || state_ != State::idle)
        co_return;
    if (!hello_.value("running", false) || !hello_.value("mine", false))
        co_return;
    const auto port = hello_.find("metricsPort");
    if (port != hello_.end() && port->is_number_integer() && port->get<int>() > 0 &&
        port->get<int>() < 65536)
        metricsPort_ = static_cast<quint16>(port->get<int>());
    lastLines_ = textLines(hello_, "lastLines");
    if (lastLines_.size() > kMaxLines)
        lastLines_ = lastLines_.mid(lastLines_.size() - kMaxLines);
    QDir().mkpath(runDir_);
    log_.open(logFile(), limits_.core.logSizeLimit,
              QStringLiteral("ядро уже работает, подключение сохранено"));
    state_ = State::running;
    coreMayRun_ = true;
}

void HelperCoreRunner::onEvent(const nlohmann::json& event) {
    if (state_ == State::idle)
        return;
    const std::string kind = event.value("event", std::string());
    if (kind == "output") {
        for (const QString& line : textLines(event, "lines"))
            onLine(line);
    } else if (kind == "started") {
        emitLater(CoreStarted{});
    } else if (kind == "exited") {
        const QStringList lines = textLines(event, "lines");
        if (!lines.isEmpty())
            lastLines_ = lines.mid(std::max<qsizetype>(0, lines.size() - kMaxLines));
        coreMayRun_ = false;
        const auto code = event.find("exitCode");
        endRun(code != event.end() && code->is_number_integer() ? code->get<int>() : -1);
    }
}

void HelperCoreRunner::onLine(const QString& line) {
    log_.append(line);
    keepLastLine(lastLines_, line, kMaxLines);
}

void HelperCoreRunner::onLost(HelperConnection* connection) {
    if (connection != connection_)
        return;
    connection_->deleteLater();
    connection_.clear();
    if (state_ == State::idle)
        return;
    if (state_ == State::starting) {
        state_ = State::idle; // the start request fails with this loss and says so itself
        return;
    }
    // Without the helper there is no tunnel to report on: the controller gets an exit and
    // starts again through a new connection.
    onLine(helpertext::connectionLost());
    endRun(-1);
}

void HelperCoreRunner::endRun(int exitCode) {
    state_ = State::idle;
    log_.close();
    emitLater(CoreExited{exitCode, lastLines_.join(QLatin1Char('\n'))});
}

void HelperCoreRunner::emitLater(CoreEvent event) {
    QMetaObject::invokeMethod(
        this, [this, event] { Q_EMIT coreEvent(event); }, Qt::QueuedConnection);
}
