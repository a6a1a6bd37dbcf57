#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Host routes that keep the VPN servers' own traffic outside the tunnel: a /32 route for each
// server address through the real default gateway (the one not on the tunnel adapter).
// Failures of the underlying commands are not raised: a missing route only means the
// tunnel's traffic may loop, which the core then reports. addHostRoute() tells whether the
// route was added, so a route that was there before (the user's own) is never deleted.
class HostRoutes {
public:
    virtual ~HostRoutes() = default;
    // The IPv4 next hop of the default route outside the tunnel adapter, or none.
    virtual QCoro::Task<std::optional<QString>> defaultGateway() = 0;
    // True when the route was added; false when the command failed (for example because a
    // route to that address exists already).
    virtual QCoro::Task<bool> addHostRoute(QString address, QString gateway) = 0;
    virtual QCoro::Task<> deleteHostRoute(QString address) = 0;

    // Receives a warning in words, with the tool's own message, for each route that could not
    // be added and when no gateway was found, so the log shows why traffic may loop.
    void reportProblemsTo(std::function<void(const QString&)> reporter) {
        reporter_ = std::move(reporter);
    }

protected:
    void reportProblem(const QString& text) const {
        if (reporter_)
            reporter_(text);
    }

private:
    std::function<void(const QString&)> reporter_;
};

// The adapter name the core gives the tunnel; its routes are never taken as the gateway.
inline constexpr const char* kTunnelAdapterName = "Lumivor";

// True for four dot-separated decimal numbers, each 0 to 255.
bool isIPv4Address(const QString& text);
// 127.0.0.0/8: never routed through the gateway, which would cut off local listeners.
bool isLoopbackIPv4(const QString& address);

// Writes the record of host routes added and not yet deleted (one address a line, for the
// user only), or removes it when `routes` is empty. False when it could not be written: a
// folder that cannot be written loses only the crash record, never the routes themselves.
bool recordHostRoutes(const QString& recordFile, const QStringList& routes);

// The host routes of the operating system this program runs on.
std::unique_ptr<HostRoutes> makeHostRoutes();
// Ends core processes left over from an earlier run of this program.
QCoro::Task<> killLeftoverCores();
