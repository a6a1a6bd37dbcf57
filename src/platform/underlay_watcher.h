#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

// The network the tunnel runs over, as far as a change of it matters: the interface of the
// best IPv4 default route outside the tunnel, its gateway and the local address. Any
// difference means the servers' host routes and the core's connections may be stale.
struct UnderlayFingerprint {
    int interfaceIndex = 0;
    QString interfaceName;
    QString gateway; // empty for a route straight onto the link (no next hop)
    QString source;

    bool operator==(const UnderlayFingerprint&) const = default;
};

// "wlan0 (шлюз 192.168.1.1, адрес 192.168.1.20)"-like text for the log; "нет сети" for none.
QString describeUnderlay(const std::optional<UnderlayFingerprint>& underlay);
// One log line for a change from `before` to `after` (they differ).
QString describeUnderlayChange(const std::optional<UnderlayFingerprint>& before,
                               const std::optional<UnderlayFingerprint>& after);

// Watches the underlay. It reports raw events (links, addresses or routes changed; the
// machine woke from sleep) as they come; deciding what they mean, after they settle, is the
// caller's work. current() computes the fingerprint afresh each time.
class UnderlayWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The best usable default route now, or none when there is no usable network.
    virtual std::optional<UnderlayFingerprint> current() = 0;
    // True where the core is told the underlay interface by name (Windows): a new interface
    // then needs a new core configuration, not only new routes.
    virtual bool pinsOutboundInterface() const { return false; }

Q_SIGNALS:
    // Something about links, addresses or routes changed (often noise; debounce it).
    void networkEvent();
    // The machine came back from sleep.
    void resumed();
};

// The watcher of the operating system this program runs on.
std::unique_ptr<UnderlayWatcher> makeUnderlayWatcher();
