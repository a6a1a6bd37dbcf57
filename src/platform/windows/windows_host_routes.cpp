#include "platform/windows/windows_host_routes.h"

#include "core/process.h"

namespace {

// Requests are built outside the coroutines: GCC 12 mishandles initializer lists inside them.
ProcessRequest toolRequest(const char* program, QStringList arguments,
                           std::chrono::milliseconds limit) {
    ProcessRequest request;
    request.program = QString::fromLatin1(program);
    request.arguments = std::move(arguments);
    request.timeout = limit;
    return request;
}

ProcessRequest gatewayRequest(std::chrono::milliseconds limit) {
    return toolRequest("powershell",
                       {QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
                        WindowsHostRoutes::gatewayQuery()},
                       limit);
}

ProcessRequest addRequest(const QString& address, const QString& gateway,
                          std::chrono::milliseconds limit) {
    return toolRequest("route",
                       {QStringLiteral("add"), address, QStringLiteral("mask"),
                        QStringLiteral("255.255.255.255"), gateway},
                       limit);
}

ProcessRequest deleteRequest(const QString& address, std::chrono::milliseconds limit) {
    return toolRequest("route", {QStringLiteral("delete"), address}, limit);
}

ProcessRequest taskkillRequest() {
    return toolRequest(
        "taskkill",
        {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("lumivor-core.exe")},
        std::chrono::seconds(15));
}

} // namespace

QString WindowsHostRoutes::gatewayQuery() {
    return QStringLiteral("(Get-NetRoute -DestinationPrefix 0.0.0.0/0 | Where-Object { "
                          "$_.InterfaceAlias -notlike '%1*' } | Sort-Object { $_.RouteMetric + "
                          "$_.InterfaceMetric } | Select-Object -First 1).NextHop")
        .arg(QLatin1String(kTunnelAdapterName));
}

QCoro::Task<std::optional<QString>> WindowsHostRoutes::defaultGateway() {
    const ProcessResult result = co_await runProcess(gatewayRequest(toolLimit_));
    const QString gateway = QString::fromLocal8Bit(result.standardOutput).trimmed();
    if (!result.started || !isIPv4Address(gateway) || gateway == QLatin1String("0.0.0.0"))
        co_return std::nullopt;
    co_return gateway;
}

QCoro::Task<bool> WindowsHostRoutes::addHostRoute(QString address, QString gateway) {
    const ProcessResult result = co_await runProcess(addRequest(address, gateway, toolLimit_));
    co_return routeAddSucceeded(result);
}

bool WindowsHostRoutes::routeAddSucceeded(const ProcessResult& result) {
    // "route" reports a refused addition ("The object already exists") in the console's
    // language and not always through its exit status; it prints " OK!" only on success.
    return result.succeeded() && result.standardOutput.trimmed() == "OK!";
}

QCoro::Task<> WindowsHostRoutes::deleteHostRoute(QString address) {
    co_await runProcess(deleteRequest(address, toolLimit_));
}

QCoro::Task<> killWindowsCoreProcesses() {
    co_await runProcess(taskkillRequest());
}
