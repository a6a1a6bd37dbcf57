#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

// What the helper runs after it has checked a configuration handed to it by an unprivileged
// program: the security-relevant fields are the helper's own, and anything that would let
// the caller reach beyond its own tunnel is refused.
struct GuardedCoreConfig {
    nlohmann::ordered_json config;
    // The addresses to pin host routes for (the VLESS servers' IPv4 literals, loopback left
    // out), in the order the caller gave them.
    QStringList routedIps;
    quint16 metricsPort = 0;
};

struct CoreConfigVerdict {
    std::optional<GuardedCoreConfig> accepted;
    QString error; // Russian text for the user when refused
};

// The TUN adapter's own values, which no configuration can change.
inline constexpr const char* kHelperTunName = "Lumivor";
inline constexpr int kHelperTunDefaultMtu = 1500;
// At most this many server addresses a start.
inline constexpr int kMaxServerIps = 4096;

// Checks `config` (the core configuration) and `serverIps` (the request's list, any JSON)
// and gives the configuration to run, or the reason it is refused. `freeMetricsPort` is the
// local port used when the configuration brings no metrics section. Pure: no I/O.
CoreConfigVerdict guardCoreConfig(const nlohmann::ordered_json& config,
                                  const nlohmann::ordered_json& serverIps, quint16 freeMetricsPort);
