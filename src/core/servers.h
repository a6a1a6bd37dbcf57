#pragma once

#include "core/subscription.h"

#include <QString>
#include <optional>
#include <utility>
#include <vector>

// One entry of the list the user picks from: an automatic group (the engine picks its fastest
// endpoint at run time) or a single server.
struct ServerChoice {
    QString id;    // "auto", "auto-wifi", "auto-lte", or the endpoint's "host:port"
    QString title; // shown as the entry's name
    QString flag;  // two upper-case letters, "EU" for automatic entries, or empty
    std::vector<VlessEndpoint> endpoints; // never empty; one for a single server
    bool isAuto = false;

    // "VLESS / TCP / REALITY": protocol, transport and, unless "none", security.
    QString subtitle() const;

    bool operator==(const ServerChoice&) const = default;
};

// The automatic entries (Wi-Fi, mobile, or all eligible endpoints) followed by one entry per
// endpoint, in subscription order. Singapore endpoints are listed but join no automatic group.
std::vector<ServerChoice> buildServerList(const std::vector<VlessEndpoint>& endpoints);

// The entry for a stored id; without a match the first automatic or non-Singapore entry;
// none when there is no such entry.
std::optional<ServerChoice> resolveChoice(const std::vector<ServerChoice>& choices,
                                          const QString& selectedId);

// Splits leading regional-indicator flags off a display name: (country code, rest). A name
// that is only a flag keeps the flag as its rest.
std::pair<QString, QString> splitFlag(const QString& name);

bool _manualOnly(const VlessEndpoint& endpoint);
bool _isMobile(const VlessEndpoint& endpoint);
bool _isWifi(const VlessEndpoint& endpoint);
