#include "platform/core_runner.h"

#include "core/app_info.h"
#include "core/local_stores.h"
#include "core/outside_json.h"
#include "core/signal_wait.h"
#include "core/tunnel_check_config.h"
#include "platform/child_lifetime.h"
#include "platform/core_unavailable.h"
#include "platform/local_ports.h"
#include "platform/url_tester.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryFile>
#include <cmath>
#include <filesystem>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <stdexcept>

namespace {

constexpr qint64 kMaxRouteRecordBytes = 1024 * 1024;

struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};

// A byte count from the counters: a number (truncated), 0 when absent, none otherwise.
std::optional<qint64> counterValue(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end())
        return 0;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (!(std::fabs(value) < 9.0e18))
            return std::nullopt;
        return static_cast<qint64>(value);
    }
    return std::nullopt;
}

QStringList coreArguments(const QString& configFile) {
    return {QStringLiteral("run"), QStringLiteral("-c"), QDir::toNativeSeparators(configFile)};
}

} // namespace

#ifdef Q_OS_WIN
// A console program ignores the close message that terminate() posts on Windows.
void askProcessToEnd(QProcess& process) {
    process.kill();
}
#else
void askProcessToEnd(QProcess& process) {
    process.terminate();
}
#endif

// (Kept out of coroutines: GCC 12 mishandles initializer lists inside them.)
nlohmann::ordered_json withStatistics(nlohmann::ordered_json config, quint16 metricsPort) {
    config["stats"] = nlohmann::ordered_json::object();
    config["policy"] = {
        {"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
    config["metrics"] = {{"tag", "metrics"},
                         {"listen", "127.0.0.1:" + std::to_string(metricsPort)}};
    return config;
}

void keepLastLine(QStringList& lines, const QString& line, int maxLines) {
    lines.append(line);
    if (lines.size() > maxLines)
        lines.remove(0, lines.size() - maxLines);
}

void CoreLog::open(const QString& path, qint64 sizeLimit, const QString& headerWords) {
    file_.close();
    sizeLimit_ = sizeLimit;
    const QFileInfo info(path);
    if (info.exists() && info.size() > sizeLimit)
        QFile::resize(path, 0);
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(Qt::ISODate).left(19);
    file_.write(QStringLiteral("===== %1 %2 =====\n").arg(stamp, headerWords).toUtf8());
    file_.flush();
    size_ = file_.size();
}

void CoreLog::append(const QString& line) {
    if (!file_.isOpen())
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    file_.write(bytes);
    file_.flush();
    size_ += bytes.size();
    keepUnderLimit();
}

// A core that runs for days keeps writing: past the limit the log keeps its newer half,
// starting at a whole line.
void CoreLog::keepUnderLimit() {
    if (size_ <= sizeLimit_)
        return;
    QByteArray tail;
    QFile reader(file_.fileName());
    if (reader.open(QIODevice::ReadOnly)) {
        const qint64 keep = sizeLimit_ / 2;
        reader.seek(std::max<qint64>(0, reader.size() - keep));
        tail = reader.read(keep);
        const qsizetype firstLineEnd = tail.indexOf('\n');
        tail = firstLineEnd >= 0 ? tail.mid(firstLineEnd + 1) : QByteArray();
    }
    file_.resize(0);
    file_.write(tail);
    file_.flush();
    size_ = tail.size();
}

std::optional<ProxyTraffic> parseProxyTraffic(const QByteArray& body) {
    const auto parsed = parseOutsideJson(std::string_view(body.constData(), body.size()));
    if (!parsed.ok())
        return std::nullopt;
    const nlohmann::json& json = parsed.value;
    if (!json.is_object())
        return std::nullopt;
    const auto stats = json.find("stats");
    if (stats == json.end() || !stats->is_object())
        return std::nullopt;
    const auto outbound = stats->find("outbound");
    if (outbound == stats->end() || !outbound->is_object())
        return std::nullopt;
    ProxyTraffic total;
    for (const auto& [tag, entry] : outbound->items()) {
        if (tag != "proxy" && !tag.starts_with("proxy-"))
            continue;
        if (!entry.is_object())
            return std::nullopt;
        const auto up = counterValue(entry, "uplink");
        const auto down = counterValue(entry, "downlink");
        if (!up || !down)
            return std::nullopt;
        total.up += *up;
        total.down += *down;
    }
    return total;
}

// One started core process with its log and the unfinished tails of its two output streams.
struct XrayCoreRunner::CoreRun {
    QProcess* process = nullptr;
    CoreLog log;
    QByteArray pending[2];
    bool ready = false;       // started and its log opened: output is handled from now on
    bool exitPending = false; // ended before it was ready
    bool exited = false;
};

XrayCoreRunner::XrayCoreRunner(QString coreDir, QString runDir, HostRoutes& routes,
                               QNetworkAccessManager& network, Limits limits, LeftoverKiller killer,
                               QObject* parent)
    : CoreRunner(parent), coreDir_(std::move(coreDir)), runDir_(std::move(runDir)), routes_(routes),
      network_(network), limits_(limits), killer_(std::move(killer)) {}

XrayCoreRunner::~XrayCoreRunner() {
    // Cores still running end with the runner; their signals must not reach a half-destroyed
    // object.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(2000);
        delete process;
    }
}

QString XrayCoreRunner::coreExecutable() const {
    return QDir(coreDir_).filePath(QString::fromLatin1(appinfo::kCoreExecutable));
}

QString XrayCoreRunner::configFile() const {
    return QDir(runDir_).filePath(QStringLiteral("config.json"));
}

QString XrayCoreRunner::logFile() const {
    return QDir(runDir_).filePath(QStringLiteral("core.log"));
}

QString XrayCoreRunner::geoDir() const {
    return QDir(runDir_).filePath(QStringLiteral("geo"));
}

QString XrayCoreRunner::routesRecordFile() const {
    return QDir(runDir_).filePath(QStringLiteral("host-routes.txt"));
}

// start() and stop() only queue their job; they are not coroutines themselves, so nothing
// captured here lives in a coroutine frame.
QCoro::Task<> XrayCoreRunner::start(nlohmann::ordered_json config, QStringList serverIps) {
    return queue_.run(
        [this, config = std::move(config), serverIps = std::move(serverIps)]() mutable {
            return _start(std::move(config), std::move(serverIps));
        });
}

QCoro::Task<> XrayCoreRunner::stop() {
    return queue_.run([this] { return _stop(); });
}

QCoro::Task<> XrayCoreRunner::rerouteServers() {
    return queue_.run([this] { return _rerouteServers(); });
}

QCoro::Task<> XrayCoreRunner::removeLeftoverRoutes() {
    return queue_.run([this] { return _removeRecordedRoutes(); });
}

QCoro::Task<> XrayCoreRunner::killLeftovers() {
    if (killer_)
        co_await killer_();
    else
        co_await killLeftoverCores();
}

QCoro::Task<> XrayCoreRunner::_start(nlohmann::ordered_json config, QStringList serverIps) {
    co_await _stop();
    if (!QDir().mkpath(runDir_))
        throw std::runtime_error("cannot create the folder " + runDir_.toStdString());
    const std::vector<quint16> ports = takeFreeLocalPorts(2);
    metricsPort_ = ports[0];
    checkPort_ = ports[1];

    // The configuration holds the servers' credentials: readable by the user only.
    addTunnelCheckInbound(config, *checkPort_);
    writeFileAtomically(
        configFile(),
        QByteArray::fromStdString(withStatistics(std::move(config), *metricsPort_).dump()),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // A core that is not there gets no host routes either.
    if (!QFileInfo::exists(coreExecutable()))
        throw coreUnavailable(coreExecutable());
    serverIps_ = serverIps;
    co_await _addServerRoutes(serverIps);
    lastLines_.clear();
    stopping_ = false;

    auto* run = new CoreRun;
    auto* process = new QProcess(this);
    run->process = process;
    connect(process, &QObject::destroyed, [run] { delete run; });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XRAY_LOCATION_ASSET"), QDir::toNativeSeparators(geoDir()));
    process->setProcessEnvironment(environment);
    process->setProgram(coreExecutable());
    process->setArguments(coreArguments(configFile()));
    process->setWorkingDirectory(runDir_);
    endWithThisProcess(*process);
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this, run] { drainOutput(run, false); });
    connect(process, &QProcess::readyReadStandardError, this,
            [this, run] { drainOutput(run, false); });
    connect(process, &QProcess::finished, this, [this, run] {
        if (run->ready)
            onExit(run);
        else
            run->exitPending = true;
    });

    // QCoro's start() never resumes when the program cannot be started: await the state.
    process->start();
    if (process->state() == QProcess::Starting)
        co_await SignalWait(process, std::chrono::milliseconds(30000), &QProcess::stateChanged);
    if (process->state() != QProcess::Running && !run->exitPending) {
        const std::string reason = process->errorString().toStdString();
        const bool refused = process->error() == QProcess::FailedToStart;
        process->disconnect(this);
        process->deleteLater();
        if (refused)
            throw coreUnavailable(coreExecutable());
        throw std::runtime_error("the core " + coreExecutable().toStdString() +
                                 " could not be started: " + reason);
    }
    current_ = run;

    run->log.open(logFile(), limits_.logSizeLimit, QStringLiteral("запуск ядра"));
    run->ready = true;
    drainOutput(run, false);
    if (run->exitPending)
        onExit(run);
}

void XrayCoreRunner::drainOutput(CoreRun* run, bool final) {
    if (!run->ready)
        return;
    const QProcess::ProcessChannel channels[] = {QProcess::StandardOutput, QProcess::StandardError};
    for (int i = 0; i < 2; ++i) {
        run->process->setReadChannel(channels[i]);
        run->pending[i] += run->process->readAll();
        qsizetype start = 0;
        for (qsizetype end; (end = run->pending[i].indexOf('\n', start)) >= 0; start = end + 1) {
            QByteArray line = run->pending[i].mid(start, end - start);
            if (line.endsWith('\r'))
                line.chop(1);
            onLine(run, QString::fromUtf8(line));
        }
        run->pending[i].remove(0, start);
        if (final && !run->pending[i].isEmpty()) {
            onLine(run, QString::fromUtf8(run->pending[i]));
            run->pending[i].clear();
        }
    }
}

void XrayCoreRunner::onLine(CoreRun* run, const QString& line) {
    run->log.append(line);
    // A core being stopped is no longer reported on.
    if (run != current_)
        return;
    keepLastLine(lastLines_, line, kMaxLines);
    if (line.contains(QLatin1String("started")))
        emitLater(CoreStarted{});
}

void XrayCoreRunner::onExit(CoreRun* run) {
    if (run->exited)
        return;
    run->exited = true;
    drainOutput(run, true);
    run->log.close();
    QProcess* process = run->process;
    if (run == current_) {
        current_ = nullptr;
        const int exitCode =
            process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        const CoreExited exited{exitCode, lastLines_.join(QLatin1Char('\n'))};
        const bool report = !stopping_;
        // Routes go through the queue, so a start that follows waits for their removal.
        static_cast<void>(queue_.run([this, exited, report]() -> QCoro::Task<> {
            return report ? _afterExit(exited) : _removeServerRoutes();
        }));
    }
    process->deleteLater();
}

QCoro::Task<> XrayCoreRunner::_afterExit(CoreExited exited) {
    co_await _removeServerRoutes();
    emitLater(exited);
}

QCoro::Task<> XrayCoreRunner::_stop() {
    if (!current_)
        co_return;
    stopping_ = true;
    CoreRun* run = current_;
    current_ = nullptr;
    QPointer<QProcess> process = run->process;
    if (process->state() != QProcess::NotRunning) {
        askProcessToEnd(*process);
        co_await SignalWait(process.data(), limits_.stopWait, &QProcess::finished);
        // Past the wait the core is no longer waited for; it is ended outright so it cannot
        // keep its ports or the tunnel.
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            co_await SignalWait(process.data(), std::chrono::milliseconds(2000),
                                &QProcess::finished);
        }
    }
    co_await _removeServerRoutes();
}

QCoro::Task<> XrayCoreRunner::_addServerRoutes(QStringList ips) {
    // A loopback address routed through the gateway would cut this program off from its own
    // local listeners (the core's metrics and proxies among them).
    ips.removeIf([](const QString& ip) { return isLoopbackIPv4(ip); });
    if (ips.isEmpty())
        co_return;
    // A record that this runner did not write is left over from a run that died: its routes
    // go first, and the record is then this runner's own.
    co_await _removeRecordedRoutes();
    const std::optional<QString> gateway = co_await routes_.defaultGateway();
    if (!gateway)
        co_return;
    for (const QString& ip : ips) {
        // A route that was not added (one to that address exists already, perhaps the
        // user's) is not recorded, so it is never deleted.
        if (!co_await routes_.addHostRoute(ip, *gateway))
            continue;
        addedRoutes_.append(ip);
        recordRoutes();
    }
}

// Each server's route is deleted and added again through the gateway of now; a route that
// cannot be added (one to that address exists, perhaps the user's) is no longer ours. Without
// a gateway the routes stay as they are until the next change.
QCoro::Task<> XrayCoreRunner::_rerouteServers() {
    if (!current_)
        co_return;
    const std::optional<QString> gateway = co_await routes_.defaultGateway();
    if (!gateway || !current_)
        co_return;
    QStringList ips = serverIps_;
    ips.removeIf([](const QString& ip) { return isLoopbackIPv4(ip); });
    for (const QString& ip : ips) {
        if (addedRoutes_.contains(ip)) {
            co_await routes_.deleteHostRoute(ip);
            addedRoutes_.removeAll(ip);
        }
        if (co_await routes_.addHostRoute(ip, *gateway))
            addedRoutes_.append(ip);
    }
    recordRoutes();
}

QCoro::Task<bool> XrayCoreRunner::checkTunnel(QUrl url, std::chrono::milliseconds limit) {
    if (!current_ || !checkPort_)
        co_return false;
    const std::optional<int> answered =
        co_await probeThroughProxy(std::move(url), *checkPort_, limit, limit);
    co_return answered.has_value();
}

QCoro::Task<> XrayCoreRunner::_removeServerRoutes() {
    const QStringList routes = std::exchange(addedRoutes_, {});
    if (routes.isEmpty())
        co_return; // a record on disk is not this runner's: left for removeLeftoverRoutes()
    for (const QString& ip : routes)
        co_await routes_.deleteHostRoute(ip);
    recordRoutes();
}

// A folder that cannot be written loses only the crash record; the routes themselves are
// still deleted by this run.
void XrayCoreRunner::recordRoutes() {
    recordHostRoutes(routesRecordFile(), addedRoutes_);
}

QCoro::Task<> XrayCoreRunner::_removeRecordedRoutes() {
    if (!addedRoutes_.isEmpty())
        co_return; // the record describes this runner's routes
    QFile record(routesRecordFile());
    if (!record.open(QIODevice::ReadOnly))
        co_return;
    // A few hundred addresses at most; anything larger is not a record of ours.
    const QByteArray content = record.read(kMaxRouteRecordBytes);
    record.close();
    QStringList addresses;
    for (const QByteArray& line : content.split('\n')) {
        const QString address = QString::fromLatin1(line.trimmed());
        if (isIPv4Address(address) && !isLoopbackIPv4(address) && !addresses.contains(address))
            addresses.append(address);
    }
    for (const QString& address : addresses)
        co_await routes_.deleteHostRoute(address);
    QFile::remove(routesRecordFile());
}

QCoro::Task<std::optional<ProxyTraffic>> XrayCoreRunner::traffic() {
    if (!current_ || !metricsPort_)
        return []() -> QCoro::Task<std::optional<ProxyTraffic>> { co_return std::nullopt; }();
    return readCoreTraffic(&network_, *metricsPort_, limits_);
}

QCoro::Task<std::optional<ProxyTraffic>> readCoreTraffic(QNetworkAccessManager* network,
                                                         quint16 port, CoreRunnerLimits limits) {
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/debug/vars").arg(port)));
    request.setTransferTimeout(static_cast<int>(limits.trafficConnect.count()));
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(network->get(request));
    // The answer is held in memory: a larger one than the cap is cut off and gives none.
    constexpr qint64 cap = XrayCoreRunner::kMaxMetricsAnswerBytes;
    reply->setReadBufferSize(cap + 1);
    QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), [answer = reply.get()] {
        if (answer->bytesAvailable() > cap)
            answer->abort();
    });
    const bool finished =
        co_await qCoro(reply.get()).waitForFinished(limits.trafficConnect + limits.trafficResponse);
    if (!finished) {
        reply->abort();
        co_return std::nullopt;
    }
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    const QByteArray body = reply->readAll();
    if (body.size() > cap)
        co_return std::nullopt;
    co_return parseProxyTraffic(body);
}

void XrayCoreRunner::emitLater(CoreEvent event) {
    QMetaObject::invokeMethod(
        this, [this, event] { Q_EMIT coreEvent(event); }, Qt::QueuedConnection);
}
