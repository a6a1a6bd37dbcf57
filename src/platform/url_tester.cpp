#include "platform/url_tester.h"

#include "core/signal_wait.h"
#include "core/xray_config.h"
#include "platform/core_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <stdexcept>

using std::chrono::milliseconds;

namespace {

// The ports are held until all are taken, so no two endpoints get the same one.
std::vector<quint16> takeFreeLocalPorts(std::size_t count) {
    std::vector<std::unique_ptr<QTcpServer>> held;
    std::vector<quint16> ports;
    for (std::size_t i = 0; i < count; ++i) {
        auto probe = std::make_unique<QTcpServer>();
        if (!probe->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("no free local port: " + probe->errorString().toStdString());
        ports.push_back(probe->serverPort());
        held.push_back(std::move(probe));
    }
    return ports;
}

std::unique_ptr<QProcess> makeTestCore(const QString& coreExe, const QString& configFile,
                                       const QString& workingDir) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(coreExe);
    process->setArguments(
        {QStringLiteral("run"), QStringLiteral("-c"), QDir::toNativeSeparators(configFile)});
    process->setWorkingDirectory(workingDir);
    // Both streams are only searched for the start line.
    process->setProcessChannelMode(QProcess::MergedChannels);
    return process;
}

// After the start line the output is of no interest; reading it keeps the pipe flowing.
void discardFurtherOutput(QProcess* process) {
    process->readAllStandardOutput();
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process] { process->readAllStandardOutput(); });
}

// Waits for a line containing "started"; false when the core ends or the limit passes first.
QCoro::Task<bool> waitForReady(QProcess* process, milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    QByteArray tail;
    for (;;) {
        tail += process->readAllStandardOutput();
        if (tail.contains("started"))
            co_return true;
        tail = tail.right(16); // a start line split across reads is still found
        const milliseconds remaining = limit - milliseconds(clock.elapsed());
        if (process->state() == QProcess::NotRunning || remaining <= milliseconds(0))
            co_return false;
        // Short slices also notice a core that ends without a word.
        co_await SignalWait(process, std::min(remaining, milliseconds(100)),
                            &QProcess::readyReadStandardOutput, &QProcess::finished);
    }
}

QCoro::Task<> endTestCore(QProcess* process, milliseconds limit) {
    if (process->state() == QProcess::NotRunning)
        co_return;
    askProcessToEnd(*process);
    co_await SignalWait(process, limit, &QProcess::finished);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        co_await SignalWait(process, milliseconds(1000), &QProcess::finished);
    }
}

std::unique_ptr<QSslSocket> makeProbeSocket(quint16 proxyPort) {
    auto socket = std::make_unique<QSslSocket>();
    socket->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort));
    return socket;
}

QByteArray probeRequest(const QUrl& url) {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += "?" + url.query(QUrl::FullyEncoded).toLatin1();
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (url.port(defaultPort) != defaultPort)
        host += ":" + QByteArray::number(url.port());
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Lumivor\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

struct ResponseHead {
    int status = 0;
    qint64 contentLength = -1; // -1: delimited by the end of the connection
    qsizetype size = 0;        // bytes of the head, blank line included
};

std::optional<ResponseHead> parseHead(const QByteArray& data) {
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    ResponseHead head;
    head.size = end + 4;
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    head.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "content-length")
            head.contentLength = lines[i].mid(colon + 1).trimmed().toLongLong();
    }
    if (head.status == 204 || head.status == 304)
        head.contentLength = 0;
    return head;
}

} // namespace

void LatencyResults::set(const QString& key, std::optional<int> milliseconds) {
    if (!values_.contains(key))
        keys_.append(key);
    values_.insert(key, milliseconds);
}

nlohmann::ordered_json urlTestConfig(const std::vector<VlessEndpoint>& endpoints,
                                     const std::vector<quint16>& ports) {
    if (ports.size() != endpoints.size())
        throw std::invalid_argument("urlTestConfig: one port per endpoint");
    nlohmann::ordered_json inbounds = nlohmann::ordered_json::array();
    nlohmann::ordered_json outbounds = nlohmann::ordered_json::array();
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const std::string in = "http-" + std::to_string(i);
        const std::string out = "out-" + std::to_string(i);
        inbounds.push_back(
            {{"tag", in}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", ports[i]}});
        outbounds.push_back(vlessOutbound(QString::fromStdString(out), endpoints[i]));
        rules.push_back({{"type", "field"},
                         {"inboundTag", nlohmann::ordered_json::array({in})},
                         {"outboundTag", out}});
    }
    nlohmann::ordered_json config;
    config["log"] = {{"loglevel", "warning"}, {"access", "none"}};
    config["inbounds"] = std::move(inbounds);
    config["outbounds"] = std::move(outbounds);
    config["routing"] = {{"rules", std::move(rules)}};
    return config;
}

XrayUrlTester::XrayUrlTester(QString coreExe, QString runDir, QUrl probeUrl, UrlTesterLimits limits,
                             QObject* parent)
    : QObject(parent), coreExe_(std::move(coreExe)), runDir_(std::move(runDir)),
      probeUrl_(std::move(probeUrl)), limits_(limits) {}

QCoro::Task<LatencyResults> XrayUrlTester::test(std::vector<VlessEndpoint> endpoints) {
    LatencyResults results;
    for (const VlessEndpoint& endpoint : endpoints)
        results.set(endpoint.identity(), std::nullopt);
    if (endpoints.empty())
        co_return results;

    const std::vector<quint16> ports = takeFreeLocalPorts(endpoints.size());
    if (!QDir().mkpath(runDir_))
        throw std::runtime_error("cannot create the folder " + runDir_.toStdString());
    // Removed with everything in it when this function ends, however it ends.
    const QTemporaryDir folder(QDir(runDir_).filePath(QStringLiteral("ping-XXXXXX")));
    if (!folder.isValid())
        throw std::runtime_error("cannot create a test folder in " + runDir_.toStdString());
    const QString configFile = folder.filePath(QStringLiteral("ping.json"));
    writeUserOnlyFile(configFile,
                      QByteArray::fromStdString(urlTestConfig(endpoints, ports).dump()));

    const std::unique_ptr<QProcess> core = makeTestCore(coreExe_, configFile, runDir_);
    core->start();
    if (core->state() == QProcess::Starting)
        co_await SignalWait(core.get(), milliseconds(30000), &QProcess::stateChanged);
    if (core->state() == QProcess::NotRunning && core->error() == QProcess::FailedToStart)
        throw std::runtime_error("the test core " + coreExe_.toStdString() +
                                 " could not be started: " + core->errorString().toStdString());

    if (co_await waitForReady(core.get(), limits_.startWait)) {
        discardFurtherOutput(core.get());
        // All endpoints at once: the tasks start here and are collected in order. Equal
        // identities are measured once.
        std::vector<QString> keys;
        std::vector<QCoro::Task<std::optional<int>>> measurements;
        measurements.reserve(endpoints.size());
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            const QString key = endpoints[i].identity();
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                continue;
            keys.push_back(key);
            measurements.push_back(_measureTwice(ports[i]));
        }
        for (std::size_t i = 0; i < keys.size(); ++i)
            results.set(keys[i], co_await measurements[i]);
    }
    co_await endTestCore(core.get(), limits_.exitWait);
    co_return results;
}

QCoro::Task<std::optional<int>> XrayUrlTester::_measureTwice(quint16 port) {
    const std::optional<int> first = co_await _measure(port);
    const std::optional<int> second = co_await _measure(port);
    if (first && second)
        co_return std::min(*first, *second);
    co_return first ? first : second;
}

QCoro::Task<std::optional<int>> XrayUrlTester::_measure(quint16 port) {
    const std::unique_ptr<QSslSocket> socket = makeProbeSocket(port);
    const milliseconds step = limits_.stepLimit;
    const bool secure = probeUrl_.scheme() == QLatin1String("https");
    QElapsedTimer watch;
    watch.start();

    // Connection set-up: through the test core's proxy, then TLS end to end with the target.
    if (secure) {
        socket->connectToHostEncrypted(probeUrl_.host(), static_cast<quint16>(probeUrl_.port(443)));
        if (co_await SignalWait(socket.get(), step, &QSslSocket::encrypted,
                                &QAbstractSocket::errorOccurred) != 0)
            co_return std::nullopt;
    } else {
        socket->connectToHost(probeUrl_.host(), static_cast<quint16>(probeUrl_.port(80)));
        if (co_await SignalWait(socket.get(), step, &QAbstractSocket::connected,
                                &QAbstractSocket::errorOccurred) != 0)
            co_return std::nullopt;
    }

    // Request sent, then the response head and the whole body, each step within the limit.
    socket->write(probeRequest(probeUrl_));
    QByteArray received;
    std::optional<ResponseHead> head;
    QElapsedTimer stepClock;
    stepClock.start();
    for (;;) {
        received += socket->readAll();
        if (!head && (head = parseHead(received)))
            stepClock.restart();
        if (head && head->contentLength >= 0 && received.size() - head->size >= head->contentLength)
            break;
        const bool closed = socket->state() == QAbstractSocket::UnconnectedState;
        if (closed && socket->bytesAvailable() == 0) {
            if (head && head->contentLength < 0)
                break; // the body ends with the connection
            co_return std::nullopt;
        }
        const milliseconds remaining = step - milliseconds(stepClock.elapsed());
        if (remaining <= milliseconds(0))
            co_return std::nullopt;
        co_await SignalWait(socket.get(), remaining, &QIODevice::readyRead,
                            &QAbstractSocket::disconnected, &QAbstractSocket::errorOccurred);
    }
    const int elapsed = static_cast<int>(watch.elapsed());
    socket->abort();
    if (head->status != 204 && head->status != 200)
        co_return std::nullopt;
    co_return elapsed;
}
