#include "platform/core_runner.h"
#include "support/deep_json.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    const char* json;
    std::optional<ProxyTraffic> expected;
};

TEST(ParseProxyTraffic, SumsOnlyTheServerOutbounds) {
    const Case cases[] = {
        {"balanced outbounds, others ignored",
         R"({"stats":{"outbound":{"proxy-0":{"uplink":10,"downlink":20},"proxy-1":{"uplink":5},
             "direct":{"uplink":1000,"downlink":1000},"dns-out":{"downlink":7}}}})",
         ProxyTraffic{20, 15}},
        {"single outbound", R"({"stats":{"outbound":{"proxy":{"uplink":3,"downlink":4}}}})",
         ProxyTraffic{4, 3}},
        {"fractions truncated", R"({"stats":{"outbound":{"proxy":{"uplink":2.9,"downlink":7.5}}}})",
         ProxyTraffic{7, 2}},
        {"only other outbounds", R"({"stats":{"outbound":{"direct":{"uplink":1}}}})",
         ProxyTraffic{0, 0}},
        {"a tag that merely starts with proxy", R"({"stats":{"outbound":{"proxyx":{"uplink":1}}}})",
         ProxyTraffic{0, 0}},
        {"no stats", R"({"memstats":{}})", std::nullopt},
        {"no outbound", R"({"stats":{"inbound":{}}})", std::nullopt},
        {"stats not an object", R"({"stats":[1]})", std::nullopt},
        {"outbound not an object", R"({"stats":{"outbound":"x"}})", std::nullopt},
        {"counter of the wrong type", R"({"stats":{"outbound":{"proxy":{"uplink":"10"}}}})",
         std::nullopt},
        {"entry of the wrong type", R"({"stats":{"outbound":{"proxy":5}}})", std::nullopt},
        {"counter out of range", R"({"stats":{"outbound":{"proxy":{"uplink":1e300}}}})",
         std::nullopt},
        {"not an object", R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseProxyTraffic(QByteArray(c.json)), c.expected);
    }
}

TEST(ParseProxyTraffic, AnswersThatAreNotJsonOrNestedTooDeepGiveNone) {
    const QByteArray deep = testsupport::nestedArrays(testsupport::kHostileJsonDepth);
    for (const QByteArray& body :
         {QByteArray("{\"stats\":"), QByteArray("\xff"),
          R"({"stats":{"outbound":{"proxy":{"uplink":1,"downlink":2}}},"x":)" + deep + "}"})
        EXPECT_EQ(parseProxyTraffic(body), std::nullopt) << body.left(80).toStdString();
}

} // namespace
