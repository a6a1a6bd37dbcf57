#pragma once

#include "platform/host_routes.h"

#include <chrono>

struct ProcessResult;

// Windows host routes through the command-line tools: the gateway from a PowerShell route
// query, routes with "route add"/"route delete".
class WindowsHostRoutes final : public HostRoutes {
public:
    explicit WindowsHostRoutes(std::chrono::milliseconds toolLimit = std::chrono::seconds(15))
        : toolLimit_(toolLimit) {}

    QCoro::Task<std::optional<QString>> defaultGateway() override;
    QCoro::Task<bool> addHostRoute(QString address, QString gateway) override;
    QCoro::Task<> deleteHostRoute(QString address) override;

    // The next hop of the IPv4 default route with the lowest total metric whose interface is
    // not the tunnel adapter.
    static QString gatewayQuery();
    // True for the output of a "route add" that added the route.
    static bool routeAddSucceeded(const ProcessResult& result);

private:
    std::chrono::milliseconds toolLimit_;
};

// "taskkill /F /IM lumivor-core.exe"; the result is ignored.
QCoro::Task<> killWindowsCoreProcesses();
