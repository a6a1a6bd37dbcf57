#pragma once

#include "platform/underlay_choice.h"
#include "platform/underlay_watcher.h"

#include <QDBusConnection>
#include <optional>
#include <vector>

class QSocketNotifier;

// The IPv4 default routes of the main routing table, with each interface's name, state and
// address, read through a netlink dump. Empty when the dump fails.
std::vector<UnderlayRoute> readDefaultRoutes();

// Linux underlay watcher: a netlink route socket subscribed to link, IPv4 address and IPv4
// route changes (read when the socket has data, never polled), and logind's PrepareForSleep
// signal on the system bus for the return from sleep. Without a system bus (a container, a
// test namespace) it simply reports no resumes.
class NetlinkUnderlayWatcher final : public UnderlayWatcher {
    Q_OBJECT
public:
    // `bus` is where logind is listened to: the system bus unless a test gives its own.
    explicit NetlinkUnderlayWatcher(std::optional<QDBusConnection> bus = std::nullopt,
                                    QObject* parent = nullptr);
    ~NetlinkUnderlayWatcher() override;

    std::optional<UnderlayFingerprint> current() override;
    // False when the netlink socket could not be opened (no change events then).
    bool listening() const { return socket_ >= 0; }
    bool listensForSleep() const { return sleepSignal_; }

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    void drain();

    int socket_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool sleepSignal_ = false;
};
