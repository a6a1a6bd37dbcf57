#pragma once

#include "core/subscription.h"

#include <QString>
#include <memory>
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

// An immutable list of entries whose copies share one array: the state is a value copied on
// every change (a traffic poll every 2 s), and a list of thousands of entries with their
// endpoints must not be copied along with it. Views can tell an unchanged list by identity.
class ServerList {
public:
    ServerList() = default;
    ServerList(std::vector<ServerChoice> items) // NOLINT: implicit, a list is its entries
        : items_(items.empty()
                     ? nullptr
                     : std::make_shared<const std::vector<ServerChoice>>(std::move(items))) {}
    ServerList(std::initializer_list<ServerChoice> items)
        : ServerList(std::vector<ServerChoice>(items)) {}

    const std::vector<ServerChoice>& items() const { return items_ ? *items_ : none(); }
    operator const std::vector<ServerChoice>&() const { return items(); } // NOLINT

    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const ServerChoice& operator[](std::size_t i) const { return items()[i]; }
    const ServerChoice& front() const { return items().front(); }
    const ServerChoice& back() const { return items().back(); }

    // The same array (so certainly the same entries), without comparing them.
    bool sharesWith(const ServerList& other) const { return items_ == other.items_; }

    friend bool operator==(const ServerList& a, const ServerList& b) {
        return a.sharesWith(b) || a.items() == b.items();
    }

private:
    static const std::vector<ServerChoice>& none() {
        static const std::vector<ServerChoice> empty;
        return empty;
    }
    std::shared_ptr<const std::vector<ServerChoice>> items_;
};

// The automatic entries (Wi-Fi, mobile, or all eligible endpoints) followed by one entry per
// endpoint, in subscription order. Singapore endpoints are listed but join no automatic group.
std::vector<ServerChoice> buildServerList(const std::vector<VlessEndpoint>& endpoints);

// The entry for a stored id; without a match the first automatic or non-Singapore entry;
// none when there is no such entry.
std::optional<ServerChoice> resolveChoice(const std::vector<ServerChoice>& choices,
                                          const QString& selectedId);
// The same entry without a copy (an automatic entry carries every endpoint of its group):
// points into `choices`, null when there is none.
const ServerChoice* findChoice(const std::vector<ServerChoice>& choices, const QString& selectedId);

// Splits leading regional-indicator flags off a display name: (country code, rest). A name
// that is only a flag keeps the flag as its rest.
std::pair<QString, QString> splitFlag(const QString& name);

bool _manualOnly(const VlessEndpoint& endpoint);
bool _isMobile(const VlessEndpoint& endpoint);
bool _isWifi(const VlessEndpoint& endpoint);
