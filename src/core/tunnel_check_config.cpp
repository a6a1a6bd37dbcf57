#include "core/tunnel_check_config.h"

using Json = nlohmann::ordered_json;

void addTunnelCheckInbound(Json& config, quint16 port) {
    Json inbound;
    inbound["tag"] = kTunnelCheckInboundTag;
    inbound["protocol"] = "http";
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = port;
    Json& inbounds = config["inbounds"];
    if (!inbounds.is_array())
        inbounds = Json::array();
    inbounds.push_back(std::move(inbound));

    Json rule;
    rule["type"] = "field";
    rule["inboundTag"] = Json::array({kTunnelCheckInboundTag});
    const Json* balancers = nullptr;
    if (const auto routing = config.find("routing");
        routing != config.end() && routing->is_object()) {
        const auto found = routing->find("balancers");
        if (found != routing->end() && found->is_array() && !found->empty())
            balancers = &*found;
    }
    const auto outbounds = config.find("outbounds");
    if (balancers && balancers->front().contains("tag"))
        rule["balancerTag"] = balancers->front().at("tag");
    else if (outbounds != config.end() && outbounds->is_array() && !outbounds->empty() &&
             outbounds->front().contains("tag"))
        rule["outboundTag"] = outbounds->front().at("tag");
    Json& rules = config["routing"]["rules"];
    if (!rules.is_array())
        rules = Json::array();
    rules.insert(rules.begin(), std::move(rule));
}

void pinOutboundsInterface(Json& config, const std::optional<QString>& interfaceName) {
    const auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array())
        return;
    for (Json& inbound : *inbounds) {
        if (!inbound.is_object() || inbound.value("protocol", "") != "tun")
            continue;
        inbound["settings"]["autoOutboundsInterface"] = interfaceName && !interfaceName->isEmpty()
                                                            ? interfaceName->toStdString()
                                                            : std::string("auto");
    }
}
