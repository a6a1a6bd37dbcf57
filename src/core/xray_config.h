#pragma once

#include "core/routing_profile.h"
#include "core/subscription.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <vector>

// The Xray configuration of a connection: a TUN inbound, one VLESS/REALITY outbound per
// endpoint, routing and DNS from the routing profile and, with several endpoints, a
// least-latency balancer. Key order is part of the output, hence ordered_json.

// One VLESS outbound. Carries the endpoint's UUID: the result must never be logged.
nlohmann::ordered_json vlessOutbound(const QString& tag, const VlessEndpoint& endpoint);

// The distinct dotted IPv4 hosts of the endpoints, in order of first appearance; host names
// and IPv6 addresses are left out. These are routed around the tunnel.
QStringList serverIps(const std::vector<VlessEndpoint>& endpoints);

// The entries that do not begin with `prefix`, plus those that do and whose remainder,
// lower-cased, is one of `categories`; order kept.
QStringList _available(const QStringList& entries, const QString& prefix,
                       const QSet<QString>& categories);

// The full configuration. `endpoints` must not be empty; with more than one the outbounds are
// balanced. The connection's `profile` falls back to `defaultProfile` when nothing of it is
// left to proxy.
nlohmann::ordered_json buildXrayConfig(const QSet<QString>& ipCategories,
                                       const QSet<QString>& siteCategories,
                                       const std::vector<VlessEndpoint>& endpoints,
                                       const RoutingProfile& defaultProfile,
                                       const RoutingProfile& profile);

// The category sets of a profile: the last ":"-separated part of each entry, lower-cased.
QSet<QString> siteCategories(const RoutingProfile& profile);
QSet<QString> ipCategories(const RoutingProfile& profile);

// buildXrayConfig with the category sets taken from the connection's own profile.
nlohmann::ordered_json buildConfig(const std::vector<VlessEndpoint>& endpoints,
                                   const RoutingProfile& profile,
                                   const RoutingProfile& defaultProfile);
