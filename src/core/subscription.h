#pragma once

#include "core/device_info.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class Clock;
class QHostAddress;
class QNetworkAccessManager;

// One server of the subscription, taken from a "vless://" link. Immutable once parsed;
// resolveEndpoints() makes copies that differ in `host` alone.
struct VlessEndpoint {
    QString uuid; // user-info part of the link, as written; a credential, never logged
    QString host; // lower case; an IPv6 address without brackets
    int port = 443;
    QString name; // display name (the link's fragment, percent-decoded)
    QString security = QStringLiteral("none"); // query "security"
    QString sni;                               // query "sni"
    QString pbk;                               // query "pbk": REALITY public key
    QString sid;                               // query "sid": REALITY short id
    QString fp = QStringLiteral("chrome");     // query "fp": TLS fingerprint
    QString flow;                              // query "flow"
    QString type = QStringLiteral("tcp");      // query "type": transport
    std::optional<QString> spx;                // query "spx": REALITY spider path

    // A server's identity everywhere else: "host:port" (port in decimal). It is the id of a
    // single-server entry, the key of latency results and of the stored choice.
    QString identity() const { return host + QLatin1Char(':') + QString::number(port); }

    // Parses one subscription line; none when it is not a usable VLESS link.
    static std::optional<VlessEndpoint> parse(const QString& line);
    static std::optional<VlessEndpoint> parse(QStringView line);

    bool operator==(const VlessEndpoint&) const = default;
};

struct UserInfo {
    std::optional<QDateTime> expire; // UTC; none when the service gives no positive expiry
    qint64 total = 0;
    qint64 used = 0; // upload + download
};

// One successful download of a key's subscription.
struct SubscriptionInfo {
    bool trial = false;
    std::vector<VlessEndpoint> endpoints; // never empty, in the order of the body's lines
    std::optional<QDateTime> expireAt;
    qint64 used = 0;
    qint64 total = 0;
    std::optional<QString> routing; // raw "routing" header: a routing link
};

enum class SubscriptionError { notFound, expired, deviceLimit, network, server, noEndpoint };

// "notFound", "expired", ...
QString subscriptionErrorName(SubscriptionError error);
// "SubscriptionError.notFound", ...
QString subscriptionErrorText(SubscriptionError error);

// The one failure of SubscriptionClient::fetch. Its message names the error value only: it
// never carries the key or a URL.
class SubscriptionException : public std::exception {
public:
    explicit SubscriptionException(SubscriptionError error);
    SubscriptionError error() const noexcept { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    SubscriptionError error_;
    std::string what_;
};

// The conventional "subscription-userinfo" header: "upload=..; download=..; total=..; expire=..".
// Garbage gives zeros and no expiry.
UserInfo parseUserInfo(const QString& text);

// The servers of a subscription body: VLESS links one per line, either plain or as Base64
// (standard or URL-safe alphabet, padding optional, white space anywhere). Lines that are not
// usable links are skipped; malformed Base64 or UTF-8 gives an empty list.
std::vector<VlessEndpoint> parseEndpoints(const QString& body);

// Downloads and checks a key's subscription. Holds no mutable state, so several fetches may
// run at once.
class SubscriptionClient {
public:
    static constexpr std::chrono::milliseconds kDefaultLimit{20000};
    // A larger answer is refused as `server`.
    static constexpr qint64 kMaxBodyBytes = 8 * 1024 * 1024;

    // `limit` bounds the whole exchange: status, headers and body.
    SubscriptionClient(QNetworkAccessManager* network, DeviceInfo device, Clock& clock,
                       std::chrono::milliseconds limit = kDefaultLimit);

    // Throws SubscriptionException for every expected failure.
    QCoro::Task<SubscriptionInfo> fetch(QString keyCode) const;

private:
    QNetworkAccessManager* network_;
    DeviceInfo device_;
    Clock& clock_;
    std::chrono::milliseconds limit_;
};

// Looks up `host` in DNS within `limit`: the text form of its first IPv4 address, or none.
using HostLookup =
    std::function<QCoro::Task<std::optional<QString>>(QString host, std::chrono::milliseconds)>;

// The first IPv4 address of a DNS answer, as text; none when it holds only IPv6 addresses.
std::optional<QString> firstIpv4Address(const QList<QHostAddress>& addresses);

// The real lookup: QHostInfo, IPv4 answers only; a failed or late answer gives none.
QCoro::Task<std::optional<QString>> lookupIpv4(QString host, std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kDnsLookupLimit{5000};

// Replaces host names by their first IPv4 address: one lookup per distinct name, one at a
// time, each within `limit`. Unresolved endpoints keep their name; the result has the input's
// length and order. Never fails. `lookup` is replaceable so tests can count lookups.
QCoro::Task<std::vector<VlessEndpoint>>
resolveEndpoints(std::vector<VlessEndpoint> endpoints, HostLookup lookup = lookupIpv4,
                 std::chrono::milliseconds limit = kDnsLookupLimit);

// True when `host` is an IPv4 address written as four dot-separated decimal numbers, each at
// most 255. "300.1.1.1" is not one: it goes to the name lookup like any other name.
bool isDottedIpv4(const QString& host);
