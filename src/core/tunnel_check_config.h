#pragma once

#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>

// Additions to a connection's core configuration that the tunnel's health depends on.

// The inbound through which the program checks that the tunnel carries traffic.
inline constexpr const char* kTunnelCheckInboundTag = "check-in";

// Adds an HTTP inbound on 127.0.0.1:`port` and, as the first routing rule, sends what enters
// it the way the tunnel's traffic goes out: to the balancer when the configuration has one,
// else to the first outbound (the server). A request through it is answered only when a
// server carries it, which is what the check has to prove.
void addTunnelCheckInbound(nlohmann::ordered_json& config, quint16 port);

// Names the interface the core's own connections to the servers leave through, in place of
// "auto" (Windows; none keeps "auto"). The tunnel inbound is the one with protocol "tun".
void pinOutboundsInterface(nlohmann::ordered_json& config,
                           const std::optional<QString>& interfaceName);
