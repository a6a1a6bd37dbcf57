#pragma once

#include "platform/host_routes.h"

#include <chrono>

// Linux host routes through `ip -4 route`: the gateway of the default route with the lowest
// metric outside the tunnel adapter, /32 routes added and deleted via that gateway.
class LinuxHostRoutes final : public HostRoutes {
public:
    explicit LinuxHostRoutes(std::chrono::milliseconds toolLimit = std::chrono::seconds(15))
        : toolLimit_(toolLimit) {}

    QCoro::Task<std::optional<QString>> defaultGateway() override;
    QCoro::Task<bool> addHostRoute(QString address, QString gateway) override;
    QCoro::Task<> deleteHostRoute(QString address) override;

    // Picks the gateway from the output of `ip -4 route show default`.
    static std::optional<QString> gatewayFromRouteList(const QString& output);

private:
    std::chrono::milliseconds toolLimit_;
};

// Ends (SIGKILL) this user's processes whose executable is named exactly `executableName`.
// `procRoot` is /proc normally. Returns how many were signalled.
int killOwnProcessesNamed(const QString& executableName,
                          const QString& procRoot = QStringLiteral("/proc"));
