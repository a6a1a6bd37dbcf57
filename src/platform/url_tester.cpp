#include "platform/url_tester.h"

#include "core/local_stores.h"
#include "core/signal_wait.h"
#include "core/xray_config.h"
#include "platform/child_lifetime.h"
#include "platform/core_runner.h"
#include "platform/core_unavailable.h"
#include "platform/local_ports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

using std::chrono::milliseconds;

namespace {

std::unique_ptr<QProcess> makeTestCore(const QString& coreExe, const QString& configFile,
                                       const QString& workingDir) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(coreExe);
    process->setArguments(
        {QStringLiteral("run"), QStringLiteral("-c"), QDir::toNativeSeparators(configFile)});
    process->setWorkingDirectory(workingDir);
    // Both streams are only searched for the start line.
    process->setProcessChannelMode(QProcess::MergedChannels);
    endWithThisProcess(*process);
    return process;
}

// After the start line the output is of no interest; reading it keeps the pipe flowing.
void discardFurtherOutput(QProcess* process) {
    process->readAllStandardOutput();
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process] { process->readAllStandardOutput(); });
}

// Waits for a line containing "started"; false when the core ends or the limit passes first.
// What the core printed meanwhile is kept in `output` (its last part), for the reason of a
// failed start.
QCoro::Task<bool> waitForReady(QProcess* process, milliseconds limit, QByteArray& output) {
    constexpr qsizetype kKeptOutput = 16 * 1024;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        output += process->readAllStandardOutput();
        if (output.contains("started")) // also when the line came in pieces
            co_return true;
        if (output.size() > kKeptOutput)
            output = output.right(kKeptOutput);
        const milliseconds remaining = limit - milliseconds(clock.elapsed());
        if (process->state() == QProcess::NotRunning || remaining <= milliseconds(0)) {
            output += process->readAllStandardOutput();
            co_return false;
        }
        // Short slices also notice a core that ends without a word.
        co_await SignalWait(process, std::min(remaining, milliseconds(100)),
                            &QProcess::readyReadStandardOutput, &QProcess::finished);
    }
}

// Whether `output` names one of `ports` as a number of its own (the real core and the
// stand-in both name the address they could not listen on).
bool namesAnyOf(const QByteArray& output, const std::vector<quint16>& ports) {
    const QSet<quint16> wanted(ports.begin(), ports.end());
    qsizetype i = 0;
    while (i < output.size()) {
        if (!std::isdigit(static_cast<unsigned char>(output[i]))) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])))
            ++end;
        bool ok = false;
        const uint number = output.mid(i, end - i).toUInt(&ok);
        if (ok && number <= 65535 && wanted.contains(static_cast<quint16>(number)))
            return true;
        i = end;
    }
    return false;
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

// One request to the probe URL through the test core's HTTP inbound on `proxyPort`, driven by
// the socket's signals on the thread this object lives on. Connection set-up (through the
// proxy, then TLS end to end with the probe host), the response head and the body each get
// `step`. Emits finished() once; result() is the elapsed time for a 200 or 204, else none.
//
// TLS: the handshake is most of an attempt's CPU, and most of that is the probe host's
// certificate (decoding, copies, verification). An attempt given a session ticket from an
// earlier verified handshake with the same probe host resumes that session, which skips the
// certificate; the probe host decides, and refuses it by doing a full handshake.
class ProbeAttempt : public QObject {
    Q_OBJECT
public:
    ProbeAttempt(QUrl url, quint16 proxyPort, milliseconds step, QSslConfiguration tls,
                 QObject* parent = nullptr)
        : QObject(parent), url_(std::move(url)), step_(step), offeredTicket_(tls.sessionTicket()) {
        socket_.setSslConfiguration(tls);
        // A ticket is passed on only from a connection whose handshake was verified. TLS 1.3
        // sends it after the handshake (this signal); TLS 1.2 during it, where the socket has
        // it once the handshake is done.
        connect(&socket_, &QSslSocket::newSessionTicketReceived, this, [this] {
            if (!verified_ || done_)
                return;
            ticket_ = socket_.sslConfiguration().sessionTicket();
            Q_EMIT ticketReceived();
        });
        socket_.setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort));
        stepTimer_.setSingleShot(true);
        connect(&stepTimer_, &QTimer::timeout, this, [this] { finish(std::nullopt); });
        connect(&socket_, &QIODevice::readyRead, this, &ProbeAttempt::onReadable);
        connect(&socket_, &QAbstractSocket::disconnected, this, &ProbeAttempt::onClosed);
        connect(&socket_, &QAbstractSocket::errorOccurred, this, &ProbeAttempt::onClosed);
    }
    // Destroyed mid-way (its thread ends): the socket's last signals must find nothing to do.
    ~ProbeAttempt() override {
        done_ = true;
        socket_.disconnect(this);
    }

    void start() {
        watch_.start();
        stepTimer_.start(step_);
        if (url_.scheme() == QLatin1String("https")) {
            connect(&socket_, &QSslSocket::encrypted, this, &ProbeAttempt::onConnected);
            socket_.connectToHostEncrypted(url_.host(), static_cast<quint16>(url_.port(443)));
        } else {
            connect(&socket_, &QAbstractSocket::connected, this, &ProbeAttempt::onConnected);
            socket_.connectToHost(url_.host(), static_cast<quint16>(url_.port(80)));
        }
    }

    bool isDone() const { return done_; }
    std::optional<int> result() const { return result_; }
    // Whether the handshake completed, and whether it resumed an earlier session.
    bool verified() const { return verified_; }
    bool resumed() const { return resumed_; }
    // The ticket this attempt offered; empty for none.
    QByteArray offeredTicket() const { return offeredTicket_; }
    // A ticket the probe host sent on this connection, for later ones; empty for none.
    QByteArray sessionTicket() const { return ticket_; }

Q_SIGNALS:
    void finished();
    // The handshake completed (verified(), resumed() are known).
    void handshakeCompleted();
    // A new sessionTicket() arrived on the verified connection.
    void ticketReceived();

private:
    void onConnected() {
        if (done_)
            return;
        if (socket_.isEncrypted()) {
            verified_ = true;
            // A resumed session brings the probe host's certificate from the session, but no
            // chain: the chain travels only in a full handshake.
            resumed_ =
                socket_.peerCertificateChain().isEmpty() && !socket_.peerCertificate().isNull();
            Q_EMIT handshakeCompleted();
            if (socket_.sessionProtocol() == QSsl::TlsV1_2) {
                const QByteArray ticket = socket_.sslConfiguration().sessionTicket();
                if (!ticket.isEmpty() && ticket != offeredTicket_) {
                    ticket_ = ticket;
                    Q_EMIT ticketReceived();
                }
            }
            if (done_)
                return;
        }
        socket_.write(probeRequest(url_));
        stepTimer_.start(step_);
    }

    void onReadable() {
        if (done_)
            return;
        received_ += socket_.readAll();
        if (received_.size() > kMaxProbeAnswerBytes) {
            finish(std::nullopt);
            return;
        }
        if (!head_ && (head_ = parseHead(received_)))
            stepTimer_.start(step_); // the body has a step of its own
        if (head_ && head_->contentLength >= 0 &&
            received_.size() - head_->size >= head_->contentLength)
            finishAnswered();
    }

    void onClosed() {
        if (done_)
            return;
        onReadable(); // what arrived before the end still counts
        if (done_)
            return;
        if (head_ && head_->contentLength < 0)
            finishAnswered(); // the body ends with the connection
        else
            finish(std::nullopt);
    }

    void finishAnswered() {
        const int elapsed = static_cast<int>(watch_.elapsed());
        finish(head_->status == 204 || head_->status == 200 ? std::optional<int>(elapsed)
                                                            : std::nullopt);
    }

    void finish(std::optional<int> result) {
        if (done_)
            return;
        done_ = true;
        result_ = result;
        stepTimer_.stop();
        socket_.abort();
        Q_EMIT finished();
    }

    QUrl url_;
    milliseconds step_;
    QSslSocket socket_{this};
    QTimer stepTimer_{this};
    QElapsedTimer watch_;
    QByteArray received_;
    std::optional<ResponseHead> head_;
    std::optional<int> result_;
    bool done_ = false;
    QByteArray offeredTicket_;
    bool verified_ = false;
    bool resumed_ = false;
    QByteArray ticket_;
};

// The cipher suites offered to the probe host: the AEAD ones every current web server has.
// Each connection gets a TLS context of its own, which parses the list given to it; the
// backend's default list of all ciphers made that parse 6 % of a test's client instructions.
const QString kProbeCiphers = QStringLiteral(
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");

// TLS settings shared by every attempt of a round: sessions may be kept and offered again.
QSslConfiguration probeTlsConfiguration() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    QSslConfiguration shortList = tls;
    shortList.setCiphers(kProbeCiphers);
    // A backend that knows none of these names keeps its own list.
    if (!shortList.ciphers().isEmpty())
        tls = shortList;
    return tls;
}

// Measures endpoints on the thread it lives on: two attempts one after the other per
// endpoint, all endpoints given to it at the same time. Reports each endpoint once through
// measured() (milliseconds, -1 for none).
// Each attempt offers the probe host's latest session: the one handed over with the endpoint,
// or a newer one from the worker's own attempts. Once the host refuses one, the worker offers
// and reports no more: decoding a session that is then thrown away only adds work.
class ProbeWorker : public QObject {
    Q_OBJECT
public:
    ProbeWorker(QUrl url, milliseconds step)
        : url_(std::move(url)), step_(step), tls_(probeTlsConfiguration()) {}

    // `ticket`: a session of the probe host to offer, empty for none.
    void measureTwice(int index, quint16 port, const QByteArray& ticket) {
        if (ticket_.isEmpty() && !refused_)
            ticket_ = ticket;
        auto* first = newAttempt(port);
        connect(first, &ProbeAttempt::finished, this, [this, first, index, port] {
            const std::optional<int> firstResult = first->result();
            attemptEnded(*first);
            auto* second = newAttempt(port);
            connect(second, &ProbeAttempt::finished, this, [this, second, index, firstResult] {
                const std::optional<int> secondResult = second->result();
                attemptEnded(*second);
                std::optional<int> best = firstResult ? firstResult : secondResult;
                if (firstResult && secondResult)
                    best = std::min(*firstResult, *secondResult);
                Q_EMIT measured(index, best.value_or(-1));
            });
            second->start();
        });
        first->start();
    }

Q_SIGNALS:
    void measured(int index, int milliseconds);
    void handshaken(bool resumed, bool refused);
    // A new session of the probe host, from a verified handshake.
    void sessionReceived(QByteArray ticket);
    // The probe host did a full handshake although `ticket` was offered.
    void sessionRefused(QByteArray ticket);

private:
    ProbeAttempt* newAttempt(quint16 port) {
        QSslConfiguration tls = tls_;
        tls.setSessionTicket(ticket_);
        auto* attempt = new ProbeAttempt(url_, port, step_, tls, this);
        connect(attempt, &ProbeAttempt::handshakeCompleted, this, [this, attempt] {
            const QByteArray offered = attempt->offeredTicket();
            if (offered.isEmpty() || attempt->resumed() || refused_)
                return;
            refused_ = true;
            ticket_.clear();
            Q_EMIT sessionRefused(offered);
        });
        connect(attempt, &ProbeAttempt::ticketReceived, this, [this, attempt] {
            if (refused_)
                return;
            ticket_ = attempt->sessionTicket();
            Q_EMIT sessionReceived(ticket_);
        });
        return attempt;
    }

    void attemptEnded(ProbeAttempt& attempt) {
        attempt.deleteLater();
        if (!attempt.verified())
            return;
        const bool refused = !attempt.offeredTicket().isEmpty() && !attempt.resumed();
        Q_EMIT handshaken(attempt.resumed(), refused);
    }

    QUrl url_;
    milliseconds step_;
    QSslConfiguration tls_;
    QByteArray ticket_;
    bool refused_ = false;
};

// Collects the workers' reports on the thread that awaits them, and keeps the probe host's
// sessions they report in `sessions` under `hostKey` (none when it is empty). Once the host
// refused one in this round, no more are kept: a host that cannot resume its own sessions
// should not have them offered by the next round either.
class MeasurementRound : public QObject {
    Q_OBJECT
public:
    MeasurementRound(std::size_t count, std::shared_ptr<ProbeSessionCache> sessions,
                     QString hostKey)
        : results(count), remaining(count), sessions_(std::move(sessions)),
          hostKey_(std::move(hostKey)) {}

    // The session to hand to the endpoints; empty for none.
    QByteArray ticket() const { return sessions_->ticketFor(hostKey_); }

    void onSessionReceived(const QByteArray& ticket) {
        if (refused_)
            return;
        sessions_->keep(hostKey_, ticket);
    }

    void onSessionRefused(const QByteArray& ticket) {
        refused_ = true;
        sessions_->forgetRefused(hostKey_, ticket);
    }

    void onHandshaken(bool resumed, bool refused) {
        ++(resumed ? handshakes.resumed : handshakes.full);
        handshakes.refused += refused ? 1 : 0;
    }

    void onMeasured(int index, int milliseconds) {
        const auto slot = static_cast<std::size_t>(index);
        if (slot >= results.size() || reported_.contains(index))
            return;
        reported_.insert(index);
        if (milliseconds >= 0)
            results[slot] = milliseconds;
        if (--remaining == 0)
            Q_EMIT allDone();
    }

    std::vector<std::optional<int>> results;
    std::size_t remaining;
    TlsHandshakes handshakes;

Q_SIGNALS:
    void allDone();

private:
    QSet<int> reported_;
    const std::shared_ptr<ProbeSessionCache> sessions_;
    const QString hostKey_;
    bool refused_ = false;
};

// The threads of one round, each with one worker. They share nothing: each worker owns its
// sockets and timers and is destroyed on its own thread. Destroying the pool ends and joins
// the threads, so no report can arrive afterwards.
class WorkerPool {
public:
    WorkerPool(int threadCount, const QUrl& url, milliseconds step) {
        for (int i = 0; i < threadCount; ++i) {
            auto thread = std::make_unique<QThread>();
            thread->setObjectName(QStringLiteral("latency-%1").arg(i));
            auto* worker = new ProbeWorker(url, step);
            worker->moveToThread(thread.get());
            QObject::connect(thread.get(), &QThread::finished, worker, &QObject::deleteLater);
            thread->start();
            workers_.push_back(worker);
            threads_.push_back(std::move(thread));
        }
    }
    ~WorkerPool() {
        for (const auto& thread : threads_)
            thread->quit();
        // An event loop ends at once; a thread stuck past the limit is left to itself rather
        // than destroyed while it runs.
        for (auto& thread : threads_)
            if (!thread->wait(QDeadlineTimer(5000)))
                static_cast<void>(thread.release());
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    const std::vector<ProbeWorker*>& workers() const { return workers_; }

private:
    std::vector<std::unique_ptr<QThread>> threads_;
    std::vector<ProbeWorker*> workers_;
};

int measureThreadCount(int setting, std::size_t endpoints) {
    if (setting < 0)
        return 0;
    const int wanted = setting > 0 ? setting : std::max(1, QThread::idealThreadCount());
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), endpoints));
}

// Measures every port (two attempts each, all at the same time) on worker threads, or on the
// calling thread when `threadCount` is 0. Gives up waiting after `limit`; what has not been
// reported by then stays none.
struct RoundResults {
    std::vector<std::optional<int>> latencies;
    TlsHandshakes handshakes;
};

QCoro::Task<RoundResults> measureAll(std::vector<quint16> ports, QUrl url, milliseconds step,
                                     int threadCount, milliseconds limit,
                                     std::shared_ptr<ProbeSessionCache> cache) {
    MeasurementRound round(ports.size(), std::move(cache), ProbeSessionCache::hostKey(url));
    // Declared after the round: the threads are joined before the round goes away.
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<ProbeWorker> localWorker;
    std::vector<ProbeWorker*> workers;
    if (threadCount > 0) {
        pool = std::make_unique<WorkerPool>(threadCount, url, step);
        workers = pool->workers();
    } else {
        localWorker = std::make_unique<ProbeWorker>(url, step);
        workers.push_back(localWorker.get());
    }
    for (ProbeWorker* worker : workers) {
        QObject::connect(worker, &ProbeWorker::measured, &round, &MeasurementRound::onMeasured);
        QObject::connect(worker, &ProbeWorker::handshaken, &round, &MeasurementRound::onHandshaken);
        QObject::connect(worker, &ProbeWorker::sessionReceived, &round,
                         &MeasurementRound::onSessionReceived);
        QObject::connect(worker, &ProbeWorker::sessionRefused, &round,
                         &MeasurementRound::onSessionRefused);
    }
    // Every endpoint starts at once, with the session kept from an earlier test if there is
    // one; in the first test each worker offers the session its own first handshake left.
    const QByteArray ticket = round.ticket();
    for (std::size_t started = 0; started < ports.size(); ++started) {
        ProbeWorker* worker = workers[started % workers.size()];
        const int index = static_cast<int>(started);
        const quint16 port = ports[started];
        QMetaObject::invokeMethod(
            worker, [worker, index, port, ticket] { worker->measureTwice(index, port, ticket); },
            Qt::QueuedConnection);
    }
    if (round.remaining > 0)
        co_await SignalWait(&round, limit, &MeasurementRound::allDone);
    co_return RoundResults{round.results, round.handshakes};
}

#ifdef Q_OS_UNIX
qint64 descriptorSoftLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(limit.rlim_cur);
}

// Raises the soft limit towards `wanted`, as far as the hard limit allows. The test cores
// inherit it.
void raiseDescriptorLimit(qint64 wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        static_cast<qint64>(limit.rlim_cur) >= wanted)
        return;
    rlim_t raised = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY)
        raised = std::min(raised, limit.rlim_max);
    if (raised > limit.rlim_cur) {
        limit.rlim_cur = raised;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

qint64 openDescriptorCount() {
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    if (!descriptors.exists())
        return 64; // a guess where the system does not list them
    return descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}
#else
// Sockets on Windows are not bound by a descriptor table of this kind.
qint64 descriptorSoftLimit() {
    return std::numeric_limits<qint64>::max();
}
void raiseDescriptorLimit(qint64) {}
qint64 openDescriptorCount() {
    return 0;
}
#endif

// The identities in order, each once, with the first endpoint that has it.
std::vector<VlessEndpoint> distinctEndpoints(const std::vector<VlessEndpoint>& endpoints) {
    std::vector<VlessEndpoint> distinct;
    QSet<QString> seen;
    for (const VlessEndpoint& endpoint : endpoints) {
        const QString key = endpoint.identity();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        distinct.push_back(endpoint);
    }
    return distinct;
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

std::size_t endpointsPerTestCore(qint64 softLimit, qint64 openNow) {
    // Room for what else the test core and this program open, and for the busy moment.
    constexpr qint64 kReserve = 64;
    const qint64 room = softLimit - std::max<qint64>(openNow, 16) - kReserve;
    if (room <= kDescriptorsPerEndpoint)
        return 1;
    const qint64 count = room / kDescriptorsPerEndpoint;
    return static_cast<std::size_t>(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

struct XrayUrlTester::Running {
    QList<QPointer<QProcess>> cores;
    QStringList folders;
    bool closed = false;
};

XrayUrlTester::XrayUrlTester(QString coreExe, QString runDir, QUrl probeUrl, UrlTesterLimits limits,
                             QObject* parent)
    : QObject(parent), coreExe_(std::move(coreExe)), runDir_(std::move(runDir)),
      probeUrl_(std::move(probeUrl)), limits_(limits), running_(std::make_shared<Running>()),
      sessions_(std::make_shared<ProbeSessionCache>()) {}

QString ProbeSessionCache::hostKey(const QUrl& url) {
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return {};
    return url.host(QUrl::FullyEncoded).toLower() + u':' + QString::number(url.port(443));
}

QByteArray ProbeSessionCache::ticketFor(const QString& hostKey) const {
    return tickets_.value(hostKey);
}

void ProbeSessionCache::keep(const QString& hostKey, QByteArray ticket) {
    if (hostKey.isEmpty() || ticket.isEmpty())
        return;
    tickets_.insert(hostKey, std::move(ticket));
}

void ProbeSessionCache::forgetRefused(const QString& hostKey, const QByteArray& ticket) {
    const auto found = tickets_.find(hostKey);
    if (found != tickets_.end() && *found == ticket)
        tickets_.erase(found);
}

namespace {

const QString kTestFolderPrefix = QStringLiteral("ping-");

// Keeps a test's folder and core known to the shutdown while the test runs.
class Registration {
public:
    Registration(std::shared_ptr<XrayUrlTester::Running> running, QString folder);
    ~Registration();
    void add(QProcess* core);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::shared_ptr<XrayUrlTester::Running> running_;
    QString folder_;
};

// How often a test core is started, with fresh ports each time, when another program took
// one of its ports between picking and the core's start. The core has to be given the numbers
// and binds them itself, so that window cannot be closed; a collision is noticed instead.
constexpr int kCoreStartsOnTakenPort = 3;

// One test core for `endpoints` (distinct identities): their latencies in the same order.
QCoro::Task<RoundResults> testWithOneCore(std::vector<VlessEndpoint> endpoints, QString coreExe,
                                          QString runDir, QUrl probeUrl, UrlTesterLimits limits,
                                          std::function<void(std::vector<quint16>&)> portsPicked,
                                          std::shared_ptr<XrayUrlTester::Running> running,
                                          std::shared_ptr<ProbeSessionCache> sessions) {
    RoundResults results;
    results.latencies.resize(endpoints.size());
    if (!QDir().mkpath(runDir))
        throw std::runtime_error("cannot create the folder " + runDir.toStdString());
    // Removed with everything in it when this function ends, however it ends (and by the
    // shutdown when the program ends first).
    const QTemporaryDir folder(QDir(runDir).filePath(kTestFolderPrefix + QStringLiteral("XXXXXX")));
    if (!folder.isValid())
        throw std::runtime_error("cannot create a test folder in " + runDir.toStdString());
    Registration registration(running, folder.path());
    const QString configFile = folder.filePath(QStringLiteral("ping.json"));

    for (int start = 1;; ++start) {
        // The program is ending: no test core may start any more.
        if (running->closed)
            co_return results;
        std::vector<quint16> ports = takeFreeLocalPorts(endpoints.size());
        if (portsPicked)
            portsPicked(ports);
        writeFileAtomically(configFile,
                            QByteArray::fromStdString(urlTestConfig(endpoints, ports).dump()),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        const std::unique_ptr<QProcess> core = makeTestCore(coreExe, configFile, runDir);
        core->start();
        registration.add(core.get());
        if (core->state() == QProcess::Starting)
            co_await SignalWait(core.get(), milliseconds(30000), &QProcess::stateChanged);
        if (core->state() == QProcess::NotRunning && core->error() == QProcess::FailedToStart)
            throw coreUnavailable(coreExe);

        QByteArray output;
        if (co_await waitForReady(core.get(), limits.startWait, output)) {
            discardFurtherOutput(core.get());
            // Two attempts of three steps each, and time for the reports to come back.
            const milliseconds limit = 7 * limits.stepLimit + milliseconds(1000);
            results = co_await measureAll(ports, probeUrl, limits.stepLimit,
                                          measureThreadCount(limits.measureThreads, ports.size()),
                                          limit, sessions);
            co_await endTestCore(core.get(), limits.exitWait);
            co_return results;
        }
        // Only a core that gave up by itself, naming one of its ports, is started again; one
        // that stays silent or fails for another reason would do the same the next time.
        const bool endedByItself = core->state() == QProcess::NotRunning;
        co_await endTestCore(core.get(), limits.exitWait);
        if (!endedByItself || start >= kCoreStartsOnTakenPort || !namesAnyOf(output, ports))
            co_return results;
    }
}

} // namespace

QCoro::Task<LatencyResults> XrayUrlTester::test(std::vector<VlessEndpoint> endpoints) {
    LatencyResults results;
    for (const VlessEndpoint& endpoint : endpoints)
        results.set(endpoint.identity(), std::nullopt);
    if (endpoints.empty())
        co_return results;

    // Copies, so nothing below reads the tester while the test waits.
    const QString coreExe = coreExe_;
    const QString runDir = runDir_;
    const QUrl probeUrl = probeUrl_;
    const UrlTesterLimits limits = limits_;
    const auto portsPicked = portsPicked_;
    const std::shared_ptr<Running> running = running_;
    const std::shared_ptr<ProbeSessionCache> sessions = sessions_;
    const QPointer<XrayUrlTester> self(this);
    TlsHandshakes handshakes;

    const std::vector<VlessEndpoint> distinct = distinctEndpoints(endpoints);
    const auto count = static_cast<qint64>(distinct.size());
    // One test core for all when the descriptor limit allows it (raised if need be), else
    // batches that each fit under it.
    raiseDescriptorLimit(count * kDescriptorsPerEndpoint + openDescriptorCount() + 256);
    const std::size_t batch = endpointsPerTestCore(descriptorSoftLimit(), openDescriptorCount());
    for (std::size_t first = 0; first < distinct.size(); first += batch) {
        const std::size_t end = std::min(distinct.size(), first + batch);
        std::vector<VlessEndpoint> part(distinct.begin() + static_cast<std::ptrdiff_t>(first),
                                        distinct.begin() + static_cast<std::ptrdiff_t>(end));
        const RoundResults measured = co_await testWithOneCore(
            std::move(part), coreExe, runDir, probeUrl, limits, portsPicked, running, sessions);
        for (std::size_t i = 0; i < measured.latencies.size(); ++i)
            results.set(distinct[first + i].identity(), measured.latencies[i]);
        handshakes.full += measured.handshakes.full;
        handshakes.resumed += measured.handshakes.resumed;
        handshakes.refused += measured.handshakes.refused;
    }
    if (self)
        self->lastHandshakes_ = handshakes;
    co_return results;
}

Registration::Registration(std::shared_ptr<XrayUrlTester::Running> running, QString folder)
    : running_(std::move(running)), folder_(std::move(folder)) {
    running_->folders.append(folder_);
}

Registration::~Registration() {
    running_->folders.removeOne(folder_);
    running_->cores.removeIf([](const QPointer<QProcess>& core) { return core.isNull(); });
}

void Registration::add(QProcess* core) {
    running_->cores.append(core);
}

QCoro::Task<> XrayUrlTester::shutdown() {
    const std::shared_ptr<Running> running = running_;
    const milliseconds exitWait = limits_.exitWait;
    running->closed = true;
    const QList<QPointer<QProcess>> cores = running->cores;
    // All are asked at once, so the wait is the longest single one, not their sum.
    for (const QPointer<QProcess>& core : cores)
        if (core && core->state() != QProcess::NotRunning)
            askProcessToEnd(*core);
    QElapsedTimer waited;
    waited.start();
    for (const QPointer<QProcess>& core : cores) {
        const milliseconds left = exitWait - milliseconds(waited.elapsed());
        if (core && core->state() != QProcess::NotRunning && left > milliseconds(0))
            co_await SignalWait(core.data(), left, &QProcess::finished);
    }
    for (const QPointer<QProcess>& core : cores) {
        if (core && core->state() != QProcess::NotRunning) {
            core->kill();
            core->waitForFinished(1000);
        }
    }
    for (const QString& folder : QStringList(running->folders))
        QDir(folder).removeRecursively();
}

void XrayUrlTester::removeLeftoverFolders() const {
    const QDir run(runDir_);
    const QStringList names =
        run.entryList({kTestFolderPrefix + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString folder = run.filePath(name);
        if (!running_->folders.contains(folder) || running_->closed)
            QDir(folder).removeRecursively();
    }
}

QCoro::Task<std::optional<int>> probeThroughProxy(QUrl url, quint16 proxyPort, milliseconds step,
                                                  milliseconds limit) {
    ProbeAttempt attempt(std::move(url), proxyPort, step, probeTlsConfiguration());
    attempt.start();
    if (!attempt.isDone())
        co_await SignalWait(&attempt, limit, &ProbeAttempt::finished);
    co_return attempt.result(); // none as well when the limit passed first
}

QCoro::Task<std::optional<int>> XrayUrlTester::_measure(quint16 port) {
    co_return co_await probeThroughProxy(probeUrl_, port, limits_.stepLimit,
                                         3 * limits_.stepLimit + milliseconds(1000));
}

#include "url_tester.moc"
