#include "helper/config_guard.h"

#include "platform/host_routes.h"

#include <QSet>
#include <algorithm>
#include <cctype>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

// Thrown inside the check; becomes the verdict's error.
struct Refusal {
    QString reason;
};

// Reasons quote names from the request; a long one is cut so that neither the answer nor the
// helper's log line repeats megabytes of it.
constexpr qsizetype kMaxReasonLength = 300;

[[noreturn]] void refuse(const QString& reason) {
    throw Refusal{reason.size() > kMaxReasonLength ? reason.left(kMaxReasonLength) + u'…' : reason};
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

std::string lower(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
}

// The core reads its configuration with field names matched regardless of case (and with a
// few non-ASCII letters folded onto ASCII ones), so "Listen" or "MARK" mean the same as the
// lower-case names. Keys must therefore be ASCII and unique regardless of case; lookups below
// then ignore case.
void checkKeys(const Json& value) {
    if (value.is_array()) {
        for (const Json& item : value)
            checkKeys(item);
        return;
    }
    if (!value.is_object())
        return;
    QSet<QString> seen;
    for (const auto& [key, item] : value.items()) {
        if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c >= 0x80; }))
            refuse(QStringLiteral("недопустимое имя поля «%1»").arg(text(key)));
        const QString folded = text(lower(key));
        if (seen.contains(folded))
            refuse(QStringLiteral("поле «%1» повторяется").arg(text(key)));
        seen.insert(folded);
        checkKeys(item);
    }
}

const Json* field(const Json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lower(it.key()) == name)
            return &it.value();
    }
    return nullptr;
}

Json* field(Json& object, const char* name) {
    return const_cast<Json*>(field(static_cast<const Json&>(object), name));
}

void erase(Json& object, const char* name) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lower(it.key()) == name) {
            object.erase(it);
            return;
        }
    }
}

std::string lowerString(const Json* value) {
    return value && value->is_string() ? lower(value->get<std::string>()) : std::string();
}

QString tagOf(const Json& entry, int index) {
    const Json* tag = field(entry, "tag");
    if (tag && tag->is_string())
        return text(tag->get<std::string>());
    return QStringLiteral("№%1").arg(index + 1);
}

// Socket options that the core's network capability would honour: a firewall mark, binding to
// an interface, transparent proxying. Any of them would let the caller steer traffic around
// the tunnel or into other users' traffic.
void checkSocketOptions(const Json& entry, const QString& what) {
    const Json* stream = field(entry, "streamsettings");
    if (!stream)
        return;
    if (!stream->is_object())
        refuse(QStringLiteral("%1: streamSettings должен быть объектом").arg(what));
    const Json* options = field(*stream, "sockopt");
    if (!options)
        return;
    if (!options->is_object())
        refuse(QStringLiteral("%1: sockopt должен быть объектом").arg(what));
    for (const char* name : {"mark", "interface", "tproxy"}) {
        if (field(*options, name))
            refuse(QStringLiteral("%1 задаёт sockopt.%2").arg(what, QLatin1String(name)));
    }
}

// The helper's own TUN settings: the adapter's name, its routes and the binding of outbound
// connections to the real interface. Only a sane MTU is taken from the caller.
Json tunSettings(const Json* given) {
    int mtu = kHelperTunDefaultMtu;
    const Json* givenMtu = given ? field(*given, "mtu") : nullptr;
    if (givenMtu && givenMtu->is_number_integer()) {
        const auto value = givenMtu->get<long long>();
        if (value >= 576 && value <= 9000)
            mtu = static_cast<int>(value);
    }
    Json settings;
    settings["name"] = kHelperTunName;
    settings["MTU"] = mtu;
    settings["autoSystemRoutingTable"] = Json::array({"0.0.0.0/1", "128.0.0.0/1"});
    settings["autoOutboundsInterface"] = "auto";
    return settings;
}

void guardInbounds(Json& config) {
    Json* inbounds = field(config, "inbounds");
    if (!inbounds || !inbounds->is_array())
        refuse(QStringLiteral("нет списка inbounds"));
    int tunCount = 0;
    for (int i = 0; i < static_cast<int>(inbounds->size()); ++i) {
        Json& inbound = (*inbounds)[i];
        if (!inbound.is_object())
            refuse(QStringLiteral("вход №%1 не объект").arg(i + 1));
        const QString what = QStringLiteral("вход «%1»").arg(tagOf(inbound, i));
        checkSocketOptions(inbound, what);
        const std::string protocol = lowerString(field(inbound, "protocol"));
        if (protocol == "tun") {
            ++tunCount;
            Json settings = tunSettings(field(inbound, "settings"));
            erase(inbound, "settings");
            erase(inbound, "listen");
            erase(inbound, "port");
            inbound["settings"] = std::move(settings);
            continue;
        }
        const Json* listen = field(inbound, "listen");
        if (!listen || !listen->is_string() || listen->get<std::string>() != "127.0.0.1")
            refuse(QStringLiteral("%1 должен слушать только 127.0.0.1").arg(what));
    }
    if (tunCount != 1)
        refuse(QStringLiteral("нужен ровно один вход TUN"));
}

// The IPv4 literals among the VLESS outbounds' server addresses (both the "vnext" form and
// the flat one). Host names and IPv6 addresses carry no host route.
QSet<QString> guardOutbounds(const Json& config) {
    const Json* outbounds = field(config, "outbounds");
    if (!outbounds || !outbounds->is_array() || outbounds->empty())
        refuse(QStringLiteral("нет списка outbounds"));
    QSet<QString> addresses;
    const auto take = [&addresses](const Json& server) {
        const Json* address = field(server, "address");
        if (address && address->is_string() && isIPv4Address(text(address->get<std::string>())))
            addresses.insert(text(address->get<std::string>()));
    };
    for (int i = 0; i < static_cast<int>(outbounds->size()); ++i) {
        const Json& outbound = (*outbounds)[i];
        if (!outbound.is_object())
            refuse(QStringLiteral("выход №%1 не объект").arg(i + 1));
        checkSocketOptions(outbound, QStringLiteral("выход «%1»").arg(tagOf(outbound, i)));
        if (lowerString(field(outbound, "protocol")) != "vless")
            continue;
        const Json* settings = field(outbound, "settings");
        if (!settings)
            continue;
        take(*settings);
        const Json* vnext = field(*settings, "vnext");
        if (vnext && vnext->is_array()) {
            for (const Json& server : *vnext)
                take(server);
        }
    }
    return addresses;
}

// Log output goes to the core's standard streams, which the helper collects: no log files.
void guardLog(const Json& config) {
    const Json* log = field(config, "log");
    if (!log)
        return;
    if (!log->is_object())
        refuse(QStringLiteral("log должен быть объектом"));
    for (const auto& [key, value] : log->items()) {
        const std::string name = lower(key);
        if (name == "access" || name == "error") {
            const std::string path = value.is_string() ? value.get<std::string>() : "?";
            if (!path.empty() && path != "none")
                refuse(QStringLiteral("пути журналов задаёт служба (log.%1)").arg(text(key)));
        } else if (name != "loglevel" && name != "dnslog" && name != "maskaddress") {
            refuse(QStringLiteral("неизвестное поле log.%1").arg(text(key)));
        }
    }
}

// "ext:" matchers name a data file in the asset folder; only the two geo files the helper
// copies there are allowed, so no path can lead the core elsewhere.
void guardAssetReferences(const Json& value) {
    if (value.is_array() || value.is_object()) {
        for (const Json& item : value)
            guardAssetReferences(item);
        return;
    }
    if (!value.is_string())
        return;
    const std::string entry = lower(value.get<std::string>());
    for (const std::string prefix : {"ext:", "ext-ip:", "ext-domain:"}) {
        if (!entry.starts_with(prefix))
            continue;
        const std::string rest = entry.substr(prefix.size());
        const std::string file = rest.substr(0, rest.find(':'));
        if (file != "geoip.dat" && file != "geosite.dat")
            refuse(QStringLiteral("файл данных «%1» вне папки службы").arg(text(file)));
    }
}

quint16 guardMetrics(Json& config, quint16 freeMetricsPort) {
    const Json* metrics = field(config, "metrics");
    if (!metrics) {
        config["stats"] = Json::object();
        config["policy"] = {
            {"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
        config["metrics"] = {{"tag", "metrics"},
                             {"listen", "127.0.0.1:" + std::to_string(freeMetricsPort)}};
        return freeMetricsPort;
    }
    const Json* listen = field(*metrics, "listen");
    const std::string address = listen && listen->is_string() ? listen->get<std::string>() : "";
    const std::string prefix = "127.0.0.1:";
    bool ok = address.starts_with(prefix) && address.size() > prefix.size() &&
              address.size() <= prefix.size() + 5;
    const std::string port = ok ? address.substr(prefix.size()) : "";
    ok = ok &&
         std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    const long number = ok ? std::stol(port) : 0;
    if (number < 1 || number > 65535)
        refuse(QStringLiteral("адрес метрик должен быть 127.0.0.1:порт"));
    return static_cast<quint16>(number);
}

// Addresses that never get a host route: "this network", loopback, multicast and above.
bool routable(const QString& address) {
    const int first = address.section(QLatin1Char('.'), 0, 0).toInt();
    return first != 0 && first != 127 && first < 224;
}

QStringList guardServerIps(const Json& serverIps, const QSet<QString>& vlessAddresses) {
    if (!serverIps.is_array())
        refuse(QStringLiteral("serverIps должен быть списком"));
    if (serverIps.size() > static_cast<std::size_t>(kMaxServerIps))
        refuse(QStringLiteral("слишком много адресов серверов"));
    QStringList given;
    for (const Json& entry : serverIps) {
        const QString address = entry.is_string() ? text(entry.get<std::string>()) : QString();
        if (!isIPv4Address(address))
            refuse(QStringLiteral("«%1» не IPv4-адрес").arg(text(entry.dump())));
        if (!given.contains(address))
            given.append(address);
    }
    if (QSet<QString>(given.begin(), given.end()) != vlessAddresses)
        refuse(QStringLiteral("serverIps не совпадает с адресами серверов VLESS"));
    QStringList routed;
    for (const QString& address : given) {
        if (routable(address))
            routed.append(address);
    }
    return routed;
}

const char* const kTopLevelSections[] = {
    "log",   "dns",    "inbounds", "outbounds",   "routing",
    "stats", "policy", "metrics",  "observatory", "burstobservatory"};

} // namespace

CoreConfigVerdict guardCoreConfig(const Json& config, const Json& serverIps,
                                  quint16 freeMetricsPort) {
    CoreConfigVerdict verdict;
    try {
        if (!config.is_object())
            refuse(QStringLiteral("конфигурация должна быть объектом"));
        checkKeys(config);
        for (const auto& [key, value] : config.items()) {
            const std::string name = lower(key);
            if (std::none_of(std::begin(kTopLevelSections), std::end(kTopLevelSections),
                             [&name](const char* allowed) { return name == allowed; }))
                refuse(QStringLiteral("неизвестный раздел «%1»").arg(text(key)));
        }
        GuardedCoreConfig guarded;
        guarded.config = config;
        guardLog(guarded.config);
        guardInbounds(guarded.config);
        const QSet<QString> vlessAddresses = guardOutbounds(guarded.config);
        for (const char* section : {"routing", "dns"}) {
            if (const Json* value = field(guarded.config, section))
                guardAssetReferences(*value);
        }
        guarded.metricsPort = guardMetrics(guarded.config, freeMetricsPort);
        guarded.routedIps = guardServerIps(serverIps, vlessAddresses);
        verdict.accepted = std::move(guarded);
    } catch (const Refusal& refusal) {
        verdict.error = QStringLiteral("Конфигурация отклонена: ") + refusal.reason;
    }
    return verdict;
}
