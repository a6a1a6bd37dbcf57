#include "core/servers.h"

namespace {

constexpr char32_t kFirstIndicator = 0x1F1E6; // REGIONAL INDICATOR SYMBOL LETTER A
constexpr char32_t kLastIndicator = 0x1F1FF;  // ... LETTER Z

bool isIndicator(char32_t c) {
    return c >= kFirstIndicator && c <= kLastIndicator;
}

// Singapore endpoints are for manual choice only; `code` and `rest` come from splitFlag.
bool isSingapore(const QString& code, const QString& rest) {
    if (code == QLatin1String("SG"))
        return true;
    // Lower-cased, not case-folded: "ſingapore" (long s) is not Singapore.
    const QString lower = rest.toLower();
    return lower.contains(QStringLiteral("сингапур")) || lower.contains(QLatin1String("singapore"));
}

ServerChoice autoChoice(const char* id, const QString& title, std::vector<VlessEndpoint> group) {
    ServerChoice choice;
    choice.id = QString::fromLatin1(id);
    choice.title = title;
    choice.flag = QStringLiteral("EU");
    choice.endpoints = std::move(group);
    choice.isAuto = true;
    return choice;
}

} // namespace

QString ServerChoice::subtitle() const {
    if (endpoints.empty())
        return QStringLiteral("VLESS");
    const VlessEndpoint& first = endpoints.front();
    QString text = QStringLiteral("VLESS / ") + first.type.toUpper();
    if (first.security != QLatin1String("none"))
        text += QStringLiteral(" / ") + first.security.toUpper();
    return text;
}

std::pair<QString, QString> splitFlag(const QString& name) {
    const QString trimmed = name.trimmed();
    const QStringView view(trimmed);
    // A regional indicator is one surrogate pair; read code points without converting the
    // whole name.
    auto indicatorAt = [&view](qsizetype i) -> char32_t {
        if (i + 1 >= view.size() || !view[i].isHighSurrogate() || !view[i + 1].isLowSurrogate())
            return 0;
        const char32_t point = QChar::surrogateToUcs4(view[i], view[i + 1]);
        return isIndicator(point) ? point : 0;
    };
    QString letters;
    qsizetype i = 0;
    for (;;) {
        const char32_t first = indicatorAt(i);
        const char32_t second = first ? indicatorAt(i + 2) : 0;
        if (!second)
            break;
        letters += QChar(char16_t(first - 127397));
        letters += QChar(char16_t(second - 127397));
        i += 4;
    }
    if (i == 0)
        return {QString(), trimmed};
    const QString rest = view.sliced(i).trimmed().toString();
    const QString code = letters.first(2);
    return {code, rest.isEmpty() ? trimmed : rest};
}

bool _isWifi(const VlessEndpoint& endpoint) {
    const QString lower = endpoint.name.toLower();
    return lower.contains(QLatin1String("wi-fi")) || lower.contains(QLatin1String("wifi"));
}

bool _isMobile(const VlessEndpoint& endpoint) {
    return endpoint.name.contains(QStringLiteral("Мобильн")) ||
           endpoint.name.toUpper().contains(QLatin1String("LTE"));
}

bool _manualOnly(const VlessEndpoint& endpoint) {
    const auto [code, rest] = splitFlag(endpoint.name);
    return isSingapore(code, rest);
}

std::vector<ServerChoice> buildServerList(const std::vector<VlessEndpoint>& endpoints) {
    std::vector<ServerChoice> list;
    if (endpoints.empty())
        return list;

    std::vector<VlessEndpoint> eligible;
    std::vector<VlessEndpoint> wifi;
    std::vector<VlessEndpoint> mobile;
    std::vector<std::pair<QString, QString>> flagAndTitle;
    flagAndTitle.reserve(endpoints.size());
    eligible.reserve(endpoints.size());
    int wifiInInput = 0;
    int mobileInInput = 0;
    for (const VlessEndpoint& endpoint : endpoints) {
        const bool isWifi = _isWifi(endpoint);
        const bool isMobile = _isMobile(endpoint);
        wifiInInput += isWifi ? 1 : 0;
        mobileInInput += isMobile ? 1 : 0;
        flagAndTitle.push_back(splitFlag(endpoint.name));
        if (isSingapore(flagAndTitle.back().first, flagAndTitle.back().second))
            continue;
        eligible.push_back(endpoint);
        if (isWifi)
            wifi.push_back(endpoint);
        if (isMobile)
            mobile.push_back(endpoint);
    }

    list.reserve(endpoints.size() + 2);
    const bool makeWifi = !wifi.empty() && wifiInInput > 1;
    const bool makeMobile = !mobile.empty() && mobileInInput > 1;
    if (makeWifi)
        list.push_back(
            autoChoice("auto-wifi", QStringLiteral("Самый быстрый Wi-Fi"), std::move(wifi)));
    if (makeMobile)
        list.push_back(
            autoChoice("auto-lte", QStringLiteral("Самый быстрый LTE"), std::move(mobile)));
    if (!makeWifi && !makeMobile && eligible.size() > 1)
        list.push_back(autoChoice("auto", QStringLiteral("Самый быстрый"), std::move(eligible)));

    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        ServerChoice choice;
        choice.id = endpoints[i].identity();
        choice.flag = std::move(flagAndTitle[i].first);
        choice.title = std::move(flagAndTitle[i].second);
        choice.endpoints = {endpoints[i]};
        list.push_back(std::move(choice));
    }
    return list;
}

const ServerChoice* findChoice(const std::vector<ServerChoice>& choices,
                               const QString& selectedId) {
    const ServerChoice* fallback = nullptr;
    for (const ServerChoice& choice : choices) {
        if (choice.id == selectedId)
            return &choice;
        if (!fallback && (choice.isAuto ||
                          (!choice.endpoints.empty() && !_manualOnly(choice.endpoints.front()))))
            fallback = &choice;
    }
    return fallback;
}

std::optional<ServerChoice> resolveChoice(const std::vector<ServerChoice>& choices,
                                          const QString& selectedId) {
    if (const ServerChoice* found = findChoice(choices, selectedId))
        return *found;
    return std::nullopt;
}
