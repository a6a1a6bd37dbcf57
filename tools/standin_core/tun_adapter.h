#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// The TUN adapter of a "tun" inbound, as the real core makes it: a non-persistent TUN device
// with the configured name, brought up, with a route through it for each IPv4 prefix of
// "autoSystemRoutingTable". Packets that reach it are counted and dropped. The routes and the
// device go when it is destroyed (and with the process in any case: the device lives only
// while its descriptor is open).
class TunAdapter : public QObject {
public:
    // Throws std::runtime_error with the system's reason ("operation not permitted" without
    // CAP_NET_ADMIN) when the device or a route cannot be made.
    TunAdapter(const std::string& name, const std::vector<std::string>& routes,
               std::function<void(qint64)> onPacket);
    ~TunAdapter() override;

    const std::vector<std::string>& routes() const { return added_; }

private:
    void removeRoutes();

    std::string name_;
    int fd_ = -1;
    std::vector<std::string> added_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace standin
