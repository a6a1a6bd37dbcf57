// The readers turn the account API's answers into records; every rule they break shows up as a
// wrong banner, price or payment link on screen.
#include "core/app_api.h"
#include "support/deep_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;

namespace {

QString failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const AppApiError& e) {
        return e.message;
    }
    return QStringLiteral("<no error>");
}

} // namespace

TEST(Tariff, TitleNamesTheUsualPeriodsAndCountsTheOthers) {
    const std::vector<std::pair<int, QString>> cases{
        {30, "1 месяц"}, {90, "3 месяца"}, {180, "6 месяцев"}, {360, "1 год"}, {365, "1 год"},
        {720, "2 года"}, {730, "2 года"},  {60, "60 дней"},    {1, "1 дней"},
    };
    for (const auto& [days, title] : cases)
        EXPECT_EQ(Tariff(days, 100).title(), title) << days;
}

TEST(Tariff, PerMonthIsRoublesPerThirtyDaysRoundedHalfAwayFromZero) {
    EXPECT_EQ(Tariff({30, 30000}).perMonth(), std::nullopt);
    EXPECT_EQ(Tariff({31, 30000}).perMonth(), std::nullopt);
    EXPECT_EQ(Tariff({90, 75000}).perMonth(), 250);
    EXPECT_EQ(Tariff({360, 149000}).perMonth(), 124);
    // 60 days at 301 roubles: 150.5 per month rounds up.
    EXPECT_EQ(Tariff({60, 30100}).perMonth(), 151);
    EXPECT_EQ(Tariff({32, 0}).perMonth(), 0);
}

TEST(AppMessageReader, KeepsValidFieldsAndDropsMessagesWithoutIdOrTitle) {
    const json full = json::parse(R"({"id":"m1","title":"Скидка","text":"до пятницы",
        "button":"Продлить","action":"renew","days":90,"url":"https://q-vpn.net/a?b=1"})");
    const auto message = appapi::parseMessage(full);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, "m1");
    EXPECT_EQ(message->title, "Скидка");
    EXPECT_EQ(message->text, "до пятницы");
    EXPECT_EQ(message->button, QString("Продлить"));
    EXPECT_EQ(message->action, QString("renew"));
    EXPECT_EQ(message->days, 90);
    EXPECT_EQ(message->url, QUrl("https://q-vpn.net/a?b=1"));

    for (const char* dropped :
         {R"({"title":"t"})", R"({"id":"","title":"t"})", R"({"id":"x","title":""})",
          R"({"id":5,"title":"t"})", R"({"id":"x","title":["t"]})", R"("text")", R"(null)"})
        EXPECT_FALSE(appapi::parseMessage(json::parse(dropped))) << dropped;
}

TEST(AppMessageReader, OptionalFieldsFallBackWhenMistyped) {
    const auto message = appapi::parseMessage(json::parse(
        R"({"id":"x","title":"t","text":5,"button":"","action":7,"days":"30","url":"http://q-vpn.net"})"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "");
    EXPECT_EQ(message->button, std::nullopt);
    EXPECT_EQ(message->action, std::nullopt);
    EXPECT_EQ(message->days, std::nullopt);
    EXPECT_EQ(message->url, std::nullopt);

    for (const char* days : {"30.5", "5e10", "1.0", "true"}) {
        const auto parsed = appapi::parseMessage(
            json::parse(std::string(R"({"id":"x","title":"t","days":)") + days + "}"));
        EXPECT_EQ(parsed->days, std::nullopt) << days;
    }
    for (const char* url : {"ftp://q-vpn.net", "javascript:alert(1)", "https://", "not a url"}) {
        const auto parsed = appapi::parseMessage(json{{"id", "x"}, {"title", "t"}, {"url", url}});
        EXPECT_EQ(parsed->url, std::nullopt) << url;
    }
}

TEST(AppMessageReader, ButtonNeedsRenewOrAUsableUrl) {
    struct Case {
        std::optional<QString> button, action;
        bool url;
        bool expected;
    };
    const std::vector<Case> cases{
        {"Продлить", "renew", false, true}, {"Открыть", "url", true, true},
        {"Открыть", "url", false, false},   {std::nullopt, "renew", false, false},
        {"Кнопка", "other", true, false},   {"Кнопка", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        AppMessage message{"id",
                           "t",
                           "",
                           c.button,
                           c.action,
                           std::nullopt,
                           c.url ? std::optional<QUrl>(QUrl("https://q-vpn.net")) : std::nullopt};
        EXPECT_EQ(message.hasButton(), c.expected)
            << c.button.value_or("-").toStdString() << c.action.value_or("-").toStdString();
    }
}

TEST(AppApiReaders, MessagesKeepOrderAndSkipInvalidElements) {
    const auto list = appapi::readMessages(json::parse(
        R"({"messages":[{"id":"a","title":"A"},5,{"id":"b"},{"id":"c","title":"C"}]})"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[1].id, "c");
    EXPECT_TRUE(appapi::readMessages(json::object()).empty());
    EXPECT_EQ(failureOf([] { appapi::readMessages(json::parse(R"({"messages":{}})")); }),
              AppApiError::kUnavailable);
}

TEST(AppApiReaders, LoginNeedsAKeyAndTakesOnlyTrueAsFreeDay) {
    const auto result = appapi::readLogin(json::parse(R"({"key":"abc123","free_day":true})"));
    EXPECT_TRUE(result.freeDay);
    EXPECT_EQ(result.key, "abc123");
    EXPECT_FALSE(appapi::readLogin(json::parse(R"({"key":"abc123","free_day":"true"})")).freeDay);
    EXPECT_FALSE(appapi::readLogin(json::parse(R"({"key":"abc123","free_day":1})")).freeDay);
    for (const char* answer : {R"({})", R"({"key":""})", R"({"key":123456})"})
        EXPECT_EQ(failureOf([&] { appapi::readLogin(json::parse(answer)); }),
                  AppApiError::kUnavailable)
            << answer;
}

TEST(AppApiReaders, AccountEmailOnlyWhenFoundIsTrue) {
    EXPECT_EQ(appapi::readAccountEmail(json::parse(R"({"found":true,"email":"a@b.ru"})")),
              QString("a@b.ru"));
    for (const char* answer : {R"({"found":"true","email":"a@b.ru"})", R"({"email":"a@b.ru"})",
                               R"({"found":true,"email":""})", R"({"found":true,"email":1})",
                               R"({"found":false,"email":"a@b.ru"})"})
        EXPECT_EQ(appapi::readAccountEmail(json::parse(answer)), std::nullopt) << answer;
}

TEST(AppApiReaders, PaymentUrlMustBeAWebAddress) {
    EXPECT_EQ(appapi::readPaymentUrl(json{{"payment_url", "https://pay.example/x?id=1"}}),
              QUrl("https://pay.example/x?id=1"));
    EXPECT_EQ(appapi::readPaymentUrl(json{{"payment_url", "http://pay.example/x"}}),
              QUrl("http://pay.example/x"));
    // Anything the browser would hand to another protocol handler is refused.
    for (const json& answer :
         {json::object(), json{{"payment_url", ""}}, json{{"payment_url", "pay.example/x"}},
          json{{"payment_url", "javascript:alert(1)"}}, json{{"payment_url", "file:///etc/passwd"}},
          json{{"payment_url", "ms-settings:network"}}, json{{"payment_url", 12345}},
          json{{"payment_url", nullptr}}, json{{"payment_url", "https://"}}})
        EXPECT_EQ(failureOf([&] { appapi::readPaymentUrl(answer); }), AppApiError::kPaymentFailed)
            << answer.dump();
}

TEST(AppApiReaders, TariffsGatherValidPeriodsSortedByDays) {
    const auto tariffs = appapi::readTariffs(json::parse(R"({"tariffs":[
        {"periods":[{"days":90,"price_kopeks":75000},{"days":30,"price_kopeks":"29900"}]},
        {"periods":[{"days":30,"price_kopeks":29900},{"days":360,"price_kopeks":149000},
                    {"days":180.0,"price_kopeks":1},{"price_kopeks":5}]},
        {}]})"));
    const std::vector<Tariff> expected{{30, 29900}, {90, 75000}, {360, 149000}};
    EXPECT_EQ(tariffs, expected);

    for (const char* broken :
         {R"({})", R"({"tariffs":[]})",
          R"({"tariffs":[{"periods":[{"days":"30","price_kopeks":1}]}]})", R"({"tariffs":{}})",
          R"({"tariffs":[5]})", R"({"tariffs":[{"periods":{}}]})",
          R"({"tariffs":[{"periods":[5]}]})"})
        EXPECT_EQ(failureOf([&] { appapi::readTariffs(json::parse(broken)); }),
                  AppApiError::kUnavailable)
            << broken;
}

TEST(AppApiReaders, AnswerObjectRejectsMalformedUtf8AndNonObjects) {
    EXPECT_TRUE(appapi::parseAnswerObject(R"({"a":"привет"})"));
    EXPECT_FALSE(appapi::parseAnswerObject("{\"a\":\"\xC3\x28\"}"));
    EXPECT_FALSE(appapi::parseAnswerObject("[1]"));
    EXPECT_FALSE(appapi::parseAnswerObject("<html>"));
    EXPECT_FALSE(appapi::parseAnswerObject(""));
    EXPECT_FALSE(appapi::parseAnswerObject(
        "{\"payment_url\":" + testsupport::nestedArrays(testsupport::kHostileJsonDepth) + "}"));
}
