#pragma once

#include "core/subscription.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

// Latencies by endpoint identity ("host:port"), in the order the endpoints were given; equal
// identities share one entry. A value is whole milliseconds, or none for no usable answer.
class LatencyResults {
public:
    // Adds `key` at the end unless present; sets its value either way.
    void set(const QString& key, std::optional<int> milliseconds);
    std::optional<int> value(const QString& key) const { return values_.value(key); }
    bool contains(const QString& key) const { return values_.contains(key); }
    const QStringList& keys() const { return keys_; }
    qsizetype size() const { return keys_.size(); }
    bool isEmpty() const { return keys_.isEmpty(); }
    bool operator==(const LatencyResults&) const = default;

private:
    QStringList keys_;
    QHash<QString, std::optional<int>> values_;
};

// The test core's configuration: HTTP inbound "http-<i>" on 127.0.0.1:ports[i] routed to
// `vlessOutbound("out-<i>", endpoints[i])`. Carries the servers' credentials.
nlohmann::ordered_json urlTestConfig(const std::vector<VlessEndpoint>& endpoints,
                                     const std::vector<quint16>& ports);

// Time limits of the tester; tests shorten them.
struct UrlTesterLimits {
    std::chrono::milliseconds startWait{5000}; // for the test core's "started" line
    std::chrono::milliseconds stepLimit{6000}; // each step of one measurement
    std::chrono::milliseconds exitWait{3000};  // for the terminated test core
    // Threads that carry the measurements, each with its own event loop and sockets: 0 for
    // one per core, -1 for none (everything on the calling thread, as a baseline).
    int measureThreads = 0;
};

// An answer from the probe larger than this is a failed measurement.
inline constexpr qint64 kMaxProbeAnswerBytes = 64 * 1024;
// Descriptors one endpoint needs at a time: its listening socket in the test core with the
// accepted connection and the connection to the server; here one port or one socket.
inline constexpr qint64 kDescriptorsPerEndpoint = 3;
// How many endpoints one test core may carry under a descriptor limit of `softLimit` with
// `openNow` already in use (at least 1).
std::size_t endpointsPerTestCore(qint64 softLimit, qint64 openNow);

// One GET of `url` through the HTTP proxy (a core's HTTP inbound) on 127.0.0.1:`proxyPort`, on
// the calling thread: the milliseconds it took for a 200 or 204 answer, or none (another
// status, no answer, a step longer than `step`, or more than `limit` in all).
QCoro::Task<std::optional<int>> probeThroughProxy(QUrl url, quint16 proxyPort,
                                                  std::chrono::milliseconds step,
                                                  std::chrono::milliseconds limit);

// TLS handshakes of a test with the probe host: full ones, and those that resumed an earlier
// session (no certificate sent, decoded or verified). `refused` counts the full ones that had
// offered a session the probe host did not take.
struct TlsHandshakes {
    int full = 0;
    int resumed = 0;
    int refused = 0;
    bool operator==(const TlsHandshakes&) const = default;
};

// The latest session ticket each probe host sent after a verified handshake, by host name and
// port, in memory only: later tests offer it to that host and no other, and resume instead of
// decoding and verifying its certificate again. Used on the tester's thread only; the
// measuring threads get tickets with their endpoints and report new ones back.
class ProbeSessionCache {
public:
    // "host:port" of an https URL (host name in lower case, port 443 when none is given);
    // empty for any other scheme, which has no sessions.
    static QString hostKey(const QUrl& url);
    // Empty when `hostKey` has none.
    QByteArray ticketFor(const QString& hostKey) const;
    // Only tickets from handshakes whose certificate was verified, or that resumed such a
    // session, may be kept.
    void keep(const QString& hostKey, QByteArray ticket);
    // The host did a full handshake although `ticket` was offered: it is forgotten, unless a
    // newer one has replaced it meanwhile.
    void forgetRefused(const QString& hostKey, const QByteArray& ticket);

private:
    QHash<QString, QByteArray> tickets_;
};

// Measures each endpoint's latency as the time of one HTTPS request to the probe URL sent
// through a short-lived test core, two attempts per endpoint (the better counts), all
// endpoints at the same time. The probe host's TLS sessions are kept from test to test
// (ProbeSessionCache).
class XrayUrlTester : public QObject {
    Q_OBJECT
public:
    XrayUrlTester(QString coreExe, QString runDir, QUrl probeUrl, UrlTesterLimits limits = {},
                  QObject* parent = nullptr);

    // Fails only when the run folder, the configuration or the core cannot be set up (a
    // missing or unrunnable core as CoreUnavailableError); an endpoint that gives no answer
    // gets none. An empty list starts no core.
    virtual QCoro::Task<LatencyResults> test(std::vector<VlessEndpoint> endpoints);
    // For the program's end: every running test core is asked to end (killed after the exit
    // wait) and its "ping-*" folder removed; tests asked for afterwards fail at once.
    QCoro::Task<> shutdown();
    // Removes the "ping-*" folders in the run folder that no running test owns (left by a
    // run that was killed, or by a test the shutdown interrupted).
    void removeLeftoverFolders() const;
    // One request through the test core's inbound on `port`, on the calling thread:
    // milliseconds, or none.
    QCoro::Task<std::optional<int>> _measure(quint16 port);

    // Test hook: sees (and may change) the ports picked for each test core before it starts.
    void _onPortsPicked(std::function<void(std::vector<quint16>&)> hook) {
        portsPicked_ = std::move(hook);
    }

    // The handshakes of the last test that ran to its end.
    TlsHandshakes lastHandshakes() const { return lastHandshakes_; }

    QString coreExecutable() const { return coreExe_; }
    QUrl probeUrl() const { return probeUrl_; }

    // What the running tests hold, shared with their coroutines so the shutdown can reach it.
    struct Running;

private:
    QString coreExe_;
    QString runDir_;
    QUrl probeUrl_;
    UrlTesterLimits limits_;
    std::function<void(std::vector<quint16>&)> portsPicked_;
    TlsHandshakes lastHandshakes_;
    std::shared_ptr<Running> running_;
    std::shared_ptr<ProbeSessionCache> sessions_;
};
