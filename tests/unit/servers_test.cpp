#include "core/servers.h"

#include <gtest/gtest.h>

namespace {

int g_nextPort = 1000;

// An endpoint with a distinct port and the given display name.
VlessEndpoint named(const QString& name, const char* type = "tcp",
                    const char* security = "reality") {
    VlessEndpoint endpoint;
    endpoint.uuid = "id";
    endpoint.host = "203.0.113.5";
    endpoint.port = g_nextPort++;
    endpoint.name = name;
    endpoint.type = type;
    endpoint.security = security;
    return endpoint;
}

QStringList idsOf(const std::vector<ServerChoice>& list) {
    QStringList ids;
    for (const auto& choice : list)
        ids << choice.id;
    return ids;
}

QStringList namesOf(const std::vector<VlessEndpoint>& endpoints) {
    QStringList names;
    for (const auto& endpoint : endpoints)
        names << endpoint.name;
    return names;
}

} // namespace

TEST(SplitFlag, Table) {
    struct Case {
        const char* name;
        const char* code;
        const char* rest;
    };
    const Case cases[] = {
        {"🇩🇪 Frankfurt", "DE", "Frankfurt"},
        {"  🇳🇱   Amsterdam  ", "NL", "Amsterdam"},
        {"🇫🇮", "FI", "🇫🇮"},        // only a flag: the flag stays as the title
        {"🇩🇪🇫🇷 Mix", "DE", "Mix"}, // several flags all consumed, the first names the country
        {"Frankfurt", "", "Frankfurt"},
        {"  Frankfurt 🇩🇪 ", "", "Frankfurt 🇩🇪"}, // a flag later in the name stays
        {"🇩 odd", "", "🇩 odd"},                  // a lone indicator is no flag
        {"🇩🇪🇫 x", "DE", "🇫 x"},
        {"", "", ""},
        {"   ", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, rest] = splitFlag(QString::fromUtf8(c.name));
        EXPECT_EQ(code, QString::fromUtf8(c.code));
        EXPECT_EQ(rest, QString::fromUtf8(c.rest));
    }
}

TEST(ServerList, SingaporeStaysOutOfTheAutomaticGroup) {
    const std::vector<VlessEndpoint> endpoints = {named("🇩🇪 Frankfurt"), named("🇳🇱 Amsterdam"),
                                                  named("🇸🇬 Singapore")};
    const auto list = buildServerList(endpoints);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "auto");
    EXPECT_EQ(list[0].title, QString::fromUtf8("Самый быстрый"));
    EXPECT_EQ(list[0].flag, "EU");
    EXPECT_TRUE(list[0].isAuto);
    EXPECT_EQ(namesOf(list[0].endpoints), (QStringList{"🇩🇪 Frankfurt", "🇳🇱 Amsterdam"}));
    const char* flags[] = {"DE", "NL", "SG"};
    const char* titles[] = {"Frankfurt", "Amsterdam", "Singapore"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i + 1].id, endpoints[i].identity());
        EXPECT_EQ(list[i + 1].flag, flags[i]);
        EXPECT_EQ(list[i + 1].title, titles[i]);
        EXPECT_FALSE(list[i + 1].isAuto);
        ASSERT_EQ(list[i + 1].endpoints.size(), 1u);
        EXPECT_EQ(list[i + 1].endpoints[0], endpoints[i]);
    }
}

TEST(ServerList, ManualOnlyRecognisesEveryFormOfSingapore) {
    for (const char* name :
         {"🇸🇬 Anywhere", "Singapore 2", "  SINGAPORE", "Сингапур", "🇩🇪 Сингапур-транзит"})
        EXPECT_TRUE(_manualOnly(named(QString::fromUtf8(name)))) << name;
    // Lower-casing, not case folding: the long s "ſ" is not an "s".
    for (const char* name : {"🇩🇪 Frankfurt", "SG", "Sing", "", "ſingapore", "Сингапſр"})
        EXPECT_FALSE(_manualOnly(named(QString::fromUtf8(name)))) << name;
    EXPECT_FALSE(_isWifi(named(QString::fromUtf8("Wi-ſi"))));
    EXPECT_TRUE(_isWifi(named(QString::fromUtf8("WIFI Дом"))));
    EXPECT_TRUE(_isMobile(named(QString::fromUtf8("lte-1"))));
}

TEST(ServerList, WifiAndMobileGroupsReplaceTheGeneralOne) {
    const auto list = buildServerList(
        {named("Wi-Fi 1"), named("WiFi 2"), named("Мобильный 1"), named("lte 2"), named("Plain")});
    EXPECT_EQ(idsOf(list).mid(0, 2), (QStringList{"auto-wifi", "auto-lte"}));
    EXPECT_EQ(list[0].title, QString::fromUtf8("Самый быстрый Wi-Fi"));
    EXPECT_EQ(list[1].title, QString::fromUtf8("Самый быстрый LTE"));
    EXPECT_EQ(namesOf(list[0].endpoints), (QStringList{"Wi-Fi 1", "WiFi 2"}));
    EXPECT_EQ(namesOf(list[1].endpoints), (QStringList{"Мобильный 1", "lte 2"}));
    EXPECT_EQ(list.size(), 7u); // no "auto" entry
    EXPECT_FALSE(idsOf(list).contains("auto"));
}

TEST(ServerList, GroupRulesCountTheWholeInput) {
    struct Case {
        const char* what;
        std::vector<const char*> names;
        QStringList autoIds;
        std::vector<qsizetype> groupSizes;
    };
    const std::vector<Case> cases = {
        {"one Wi-Fi endpoint only", {"Wi-Fi", "A", "B"}, {"auto"}, {3}},
        {"Singapore Wi-Fi counts for making the group",
         {"Wi-Fi Berlin", "Wi-Fi Singapore", "B"},
         {"auto-wifi"},
         {1}},
        {"both Wi-Fi and mobile", {"WiFi LTE 1", "wifi lte 2"}, {"auto-wifi", "auto-lte"}, {2, 2}},
        {"mobile only in Singapore", {"LTE Singapore", "🇸🇬 LTE"}, {}, {}},
        {"lower-case мобильный is no mobile mark", {"мобильный 1", "мобильный 2"}, {"auto"}, {2}},
        {"single eligible endpoint", {"A", "Singapore"}, {}, {}},
        {"single endpoint", {"A"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VlessEndpoint> endpoints;
        for (const char* name : c.names)
            endpoints.push_back(named(QString::fromUtf8(name)));
        const auto list = buildServerList(endpoints);
        ASSERT_EQ(list.size(), c.autoIds.size() + endpoints.size());
        for (qsizetype i = 0; i < c.autoIds.size(); ++i) {
            EXPECT_EQ(list[i].id, c.autoIds[i]);
            EXPECT_EQ(qsizetype(list[i].endpoints.size()), c.groupSizes[i]);
        }
        for (std::size_t i = 0; i < endpoints.size(); ++i)
            EXPECT_EQ(list[c.autoIds.size() + i].endpoints[0], endpoints[i]);
    }
    EXPECT_TRUE(buildServerList({}).empty());
}

TEST(ServerList, ResolveChoiceFallsBackToTheFirstUsableEntry) {
    const std::vector<VlessEndpoint> endpoints = {named("🇩🇪 A"), named("🇳🇱 B"), named("🇸🇬 C")};
    const auto list = buildServerList(endpoints);
    EXPECT_EQ(resolveChoice(list, endpoints[1].identity())->id, endpoints[1].identity());
    EXPECT_EQ(resolveChoice(list, endpoints[2].identity())->id, endpoints[2].identity());
    EXPECT_EQ(resolveChoice(list, "gone:443")->id, "auto");
    EXPECT_EQ(resolveChoice(list, "")->id, "auto");

    // Without an automatic entry the first non-Singapore server is the fallback.
    const auto single = buildServerList({named("🇸🇬 First"), named("🇩🇪 Second")});
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(resolveChoice(single, "gone:1")->title, "Second");

    // Only Singapore: listed and selectable by id, but never chosen by fallback.
    const auto onlySingapore = buildServerList({named("🇸🇬 X"), named("Singapore Y")});
    EXPECT_EQ(onlySingapore.size(), 2u);
    EXPECT_FALSE(resolveChoice(onlySingapore, "gone:1"));
    EXPECT_EQ(resolveChoice(onlySingapore, onlySingapore[1].id)->title, "Singapore Y");
    EXPECT_FALSE(resolveChoice({}, "auto"));

    // The lookup views redraw with points at the entry in place, the fallback included.
    EXPECT_EQ(findChoice(list, endpoints[1].identity()), &list[list.size() - 2]);
    EXPECT_EQ(findChoice(list, "gone:443"), &list.front());
    EXPECT_EQ(findChoice(onlySingapore, "gone:1"), nullptr);
}

TEST(ServerList, DuplicateIdsResolveToTheFirst) {
    VlessEndpoint first = named("First");
    VlessEndpoint second = first;
    second.name = "Second";
    const auto list = buildServerList({first, second});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].id, list[2].id);
    EXPECT_EQ(resolveChoice(list, first.identity())->title, "First");
}

TEST(ServerList, Subtitle) {
    auto subtitleOf = [](const char* type, const char* security) {
        ServerChoice choice;
        choice.endpoints = {named("x", type, security)};
        return choice.subtitle();
    };
    EXPECT_EQ(subtitleOf("tcp", "reality"), "VLESS / TCP / REALITY");
    EXPECT_EQ(subtitleOf("grpc", "none"), "VLESS / GRPC");
    EXPECT_EQ(subtitleOf("ws", "tls"), "VLESS / WS / TLS");
    EXPECT_EQ(subtitleOf("ws", "None"), "VLESS / WS / NONE"); // only exactly "none" is hidden
    // An automatic entry reads its first endpoint.
    const auto list = buildServerList({named("A", "grpc", "none"), named("B", "tcp", "reality")});
    EXPECT_EQ(list[0].subtitle(), "VLESS / GRPC");
}
