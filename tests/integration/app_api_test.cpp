// The account API client against a real HTTPS server: what it sends, and how every kind of
// answer (and non-answer) turns into a result or one of the fixed messages.
#include "core/app_api.h"
#include "support/deep_json.h"
#include "support/local_server.h"
#include "support/run_task.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using Response = LocalServer::Response;

namespace {

DeviceInfo testDevice() {
    return DeviceInfo{"0123456789abcdef0123456789abcdef", "Linux", "6.1.0", "хост-1"};
}

Response json(int status, QByteArray body) {
    Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
}

template <typename T> QString failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const AppApiError& e) {
        return e.message;
    }
    return QStringLiteral("<no error>");
}

class AppApiTest : public ::testing::Test {
protected:
    // Every operation gets `answer`; the requests are kept by the server.
    void answerWith(Response answer) { server.route("/api.php", std::move(answer)); }
    LocalServer::Request onlyRequest() {
        const auto requests = server.requestsTo("/api.php");
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? LocalServer::Request{} : requests.front();
    }

    LocalServer server;
    QNetworkAccessManager network;
    AppApi api{&network, testDevice(), server.url("/api.php"), 400ms, 400ms};
};

} // namespace

TEST_F(AppApiTest, GetSendsActionKeyAndDeviceHeaders) {
    answerWith(json(200, R"({"found":true,"email":"user@mail.ru"})"));
    EXPECT_EQ(runTask(api.accountEmail("key_A-1")), QString("user@mail.ru"));
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.query(QUrl::FullyEncoded), "a=renew_info&k=key_A-1");
    EXPECT_EQ(request.header("user-agent"), "Lumivor/0.2.15");
    EXPECT_EQ(request.header("x-hwid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(request.header("x-device-os"), "Linux");
    EXPECT_EQ(request.header("x-ver-os"), "6.1.0");
    EXPECT_EQ(request.header("x-device-model"), QString("хост-1").toUtf8());
}

TEST_F(AppApiTest, GetEncodesTheKeyAsAFormValue) {
    answerWith(json(200, R"({"messages":[]})"));
    runTask(api.messages("a&b=c d"));
    EXPECT_EQ(onlyRequest().queryItem("k"), "a&b=c d");
    EXPECT_EQ(onlyRequest().queryItem("a"), "app_msg");
}

TEST_F(AppApiTest, PostSendsOrderedJsonBodiesWithPlainContentType) {
    struct Case {
        std::function<void(AppApi&)> call;
        const char* action;
        QByteArray body;
        QByteArray answer;
    };
    const std::vector<Case> cases{
        {[](AppApi& a) { runTask(a.sendCode("  user@mail.ru \n")); }, "app_code",
         R"({"email":"user@mail.ru"})", "{}"},
        {[](AppApi& a) { runTask(a.login(" u@m.ru", " 123456 ")); }, "app_login",
         R"({"email":"u@m.ru","code":"123456"})", R"({"key":"k"})"},
        {[](AppApi& a) { runTask(a.trial()); }, "app_trial", "{}", R"({"key":"k"})"},
        {[](AppApi& a) { runTask(a.renew("abcdef", 90, false)); }, "renew",
         R"({"k":"abcdef","period_days":"90","payment_method":"wata"})",
         R"({"payment_url":"https://pay.example/1"})"},
        {[](AppApi& a) { runTask(a.renew("abcdef", 30, true)); }, "renew",
         R"({"k":"abcdef","period_days":"30","payment_method":"wata","pay":"card"})",
         R"({"payment_url":"https://pay.example/1"})"},
    };
    for (const Case& c : cases) {
        LocalServer fresh;
        AppApi client{&network, testDevice(), fresh.url("/api.php"), 400ms, 400ms};
        fresh.route("/api.php", json(200, c.answer));
        c.call(client);
        const auto requests = fresh.requestsTo("/api.php");
        ASSERT_EQ(requests.size(), 1u) << c.action;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].url.query(QUrl::FullyEncoded), QString("a=") + c.action);
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_EQ(requests[0].header("x-hwid"), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(requests[0].body, c.body) << c.action;
    }
}

TEST_F(AppApiTest, ReadsLoginTrialRenewAndTariffAnswers) {
    answerWith(json(200, R"({"key":"lumi://add/abcdef","free_day":true})"));
    const LoginResult login = runTask(api.login("a@b.ru", "1"));
    EXPECT_EQ(login.key, "lumi://add/abcdef");
    EXPECT_TRUE(login.freeDay);

    answerWith(json(200, R"({"key":"abcdef","free_day":"true"})"));
    EXPECT_FALSE(runTask(api.trial()).freeDay);

    answerWith(json(200, R"({"payment_url":"https://pay.example/p?id=7"})"));
    EXPECT_EQ(runTask(api.renew("abcdef", 90, false)), QUrl("https://pay.example/p?id=7"));

    answerWith(json(200, R"({"tariffs":[{"periods":[{"days":90,"price_kopeks":75000}]},
        {"periods":[{"days":30,"price_kopeks":29900},{"days":360,"price_kopeks":149000}]}]})"));
    const auto tariffs = runTask(api.tariffs());
    ASSERT_EQ(tariffs.size(), 3u);
    EXPECT_EQ(tariffs[0].days, 30);
    EXPECT_EQ(tariffs[2].days, 360);
    EXPECT_EQ(server.requestsTo("/api.php").back().queryItem("a"), "config");
    EXPECT_TRUE(server.requestsTo("/api.php").back().queryItem("k").isNull());
}

TEST_F(AppApiTest, RenewRefusesAddressesThatAreNotWebPages) {
    for (const char* body :
         {R"j({"payment_url":"javascript:alert(1)"})j", R"({"payment_url":"pay.example/x"})",
          R"({})", R"({"payment_url":"file:///C:/Windows/System32/calc.exe"})"}) {
        answerWith(json(200, body));
        EXPECT_EQ(failureOf(api.renew("abcdef", 30, false)), "Не удалось создать платёж") << body;
    }
}

TEST_F(AppApiTest, GetFailuresMapToTheFixedMessages) {
    struct Case {
        Response answer;
        QString expected;
    };
    Response silent;
    silent.neverAnswer = true;
    const std::vector<Case> cases{
        {json(500, R"({"detail":"упало"})"), "Сервер недоступен, попробуйте позже"},
        {json(404, ""), "Сервер недоступен, попробуйте позже"},
        {json(200, "<html>maintenance</html>"), "Сервер недоступен, попробуйте позже"},
        {json(200, "{\"email\":\"\xC3\x28\"}"), "Сервер недоступен, попробуйте позже"},
        {silent, "Нет интернета"},
    };
    for (const Case& c : cases) {
        answerWith(c.answer);
        EXPECT_EQ(failureOf(api.accountEmail("abcdef")), c.expected) << c.answer.status;
    }
}

TEST_F(AppApiTest, GetAnswerThatIsNotAnObjectReadsAsEmpty) {
    answerWith(json(200, "[1,2]"));
    EXPECT_EQ(runTask(api.accountEmail("abcdef")), std::nullopt);
    EXPECT_EQ(failureOf(api.tariffs()), "Сервер недоступен, попробуйте позже");
    EXPECT_TRUE(runTask(api.messages("abcdef")).empty());
}

TEST_F(AppApiTest, UnreachableServerMeansNoInternetForGetAndPost) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    AppApi offline{&network, testDevice(),
                   QUrl(QStringLiteral("https://127.0.0.1:%1/api.php").arg(port)), 400ms, 400ms};
    EXPECT_EQ(failureOf(offline.tariffs()), "Нет интернета");
    EXPECT_EQ(failureOf(offline.sendCode("a@b.ru")), "Нет интернета");
    EXPECT_TRUE(runTask(offline.messages("abcdef")).empty());
}

TEST_F(AppApiTest, PostThatNeverAnswersTimesOutWithItsOwnMessage) {
    Response silent;
    silent.neverAnswer = true;
    answerWith(silent);
    EXPECT_EQ(failureOf(api.sendCode("a@b.ru")), "Сервер не отвечает, попробуйте ещё раз");
}

TEST_F(AppApiTest, PostFailureTakesANonEmptyDetailTextOnly) {
    struct Case {
        Response answer;
        QString expected;
    };
    const std::vector<Case> cases{
        {json(400, R"({"detail":"Неверный код"})"), "Неверный код"},
        {json(429, R"({"detail":"Слишком часто"})"), "Слишком часто"},
        {json(400, R"({"detail":""})"), "Сервер недоступен, попробуйте позже"},
        {json(400, R"({"detail":42})"), "Сервер недоступен, попробуйте позже"},
        {json(400, R"(["detail"])"), "Сервер недоступен, попробуйте позже"},
        {json(502, "Bad Gateway"), "Сервер недоступен, попробуйте позже"},
    };
    for (const Case& c : cases) {
        answerWith(c.answer);
        EXPECT_EQ(failureOf(api.login("a@b.ru", "1")), c.expected) << c.answer.body.toStdString();
    }
}

TEST_F(AppApiTest, PostSuccessWithoutJsonIsAnEmptyAnswer) {
    answerWith(json(200, "OK"));
    EXPECT_NO_THROW(runTask(api.sendCode("a@b.ru")));
    EXPECT_EQ(failureOf(api.login("a@b.ru", "1")), "Сервер недоступен, попробуйте позже");
    EXPECT_EQ(failureOf(api.renew("abcdef", 30, true)), "Не удалось создать платёж");
}

TEST_F(AppApiTest, MessagesSkipInvalidEntriesAndSwallowFailures) {
    answerWith(json(200, R"({"messages":[
        {"id":"1","title":"Новости","text":"Текст","button":"Открыть","action":"url",
         "url":"http://q-vpn.net/news"},
        {"title":"без id"},
        {"id":"2","title":"Продление","action":"renew","button":"Продлить","days":90}]})"));
    const auto list = runTask(api.messages("abcdef"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].url, std::nullopt);
    EXPECT_FALSE(list[0].hasButton());
    EXPECT_TRUE(list[1].hasButton());
    EXPECT_EQ(list[1].days, 90);

    for (Response failing : {json(500, "{}"), json(200, R"({"messages":"none"})")}) {
        answerWith(failing);
        EXPECT_TRUE(runTask(api.messages("abcdef")).empty());
    }
}

TEST_F(AppApiTest, AnAnswerCutOffAfterItsStatusIsNoInternetNeverASuccess) {
    Response dropped =
        json(200, R"({"key":"abcdef123456","free_day":true,"payment_url":"https://p.example/x"})");
    dropped.dropAfterBytes = 10;
    answerWith(dropped);
    // The code may not have been sent: the caller must not say it was.
    EXPECT_EQ(failureOf(api.sendCode("user@mail.ru")), AppApiError::kNoInternet);
    EXPECT_EQ(failureOf(api.login("user@mail.ru", "123456")), AppApiError::kNoInternet);
    EXPECT_EQ(failureOf(api.trial()), AppApiError::kNoInternet);
    EXPECT_EQ(failureOf(api.renew("key_A-1", 30, false)), AppApiError::kNoInternet);
    EXPECT_EQ(failureOf(api.accountEmail("key_A-1")), AppApiError::kNoInternet);
    EXPECT_EQ(failureOf(api.tariffs()), AppApiError::kNoInternet);
}

TEST_F(AppApiTest, AnAnswerAbove1MiBIsRefusedAsUnavailable) {
    AppApi patient{&network, testDevice(), server.url("/api.php"), 20s, 20s};
    const QByteArray padding(AppApi::kMaxAnswerBytes, ' ');
    const QByteArray found = R"({"found":true,"email":"user@mail.ru"})";
    answerWith(json(200, found + padding));
    EXPECT_EQ(failureOf(patient.accountEmail("key_A-1")), AppApiError::kUnavailable);
    EXPECT_EQ(failureOf(patient.sendCode("user@mail.ru")), AppApiError::kUnavailable);
    Response unmeasured = json(200, found + padding);
    unmeasured.omitContentLength = true;
    answerWith(unmeasured);
    EXPECT_EQ(failureOf(patient.accountEmail("key_A-1")), AppApiError::kUnavailable);
    // Up to the limit the answer is read.
    answerWith(json(200, found + padding.first(AppApi::kMaxAnswerBytes - found.size())));
    EXPECT_EQ(runTask(patient.accountEmail("key_A-1")), QString("user@mail.ru"));
}

// A 1 MiB answer holds 200,000 levels of nesting; copying or dumping that would end the stack.
// It is refused like any answer that is not JSON.
TEST_F(AppApiTest, AnswersNestedTooDeepAreRefusedLikeAnswersThatAreNotJson) {
    using testsupport::kHostileJsonDepth;
    using testsupport::nestedArrays;
    AppApi patient{&network, testDevice(), server.url("/api.php"), 20s, 20s};
    const QByteArray deep = nestedArrays(kHostileJsonDepth);
    const QByteArray deepMember = "{\"payment_url\":" + deep + ",\"detail\":" + deep + "}";
    for (const QByteArray& body : {deep, deepMember}) {
        answerWith(json(200, body));
        EXPECT_EQ(failureOf(patient.accountEmail("key_A-1")), AppApiError::kUnavailable);
        // A successful POST without JSON is an empty answer: nothing to pay with.
        EXPECT_EQ(failureOf(patient.renew("key_A-1", 30, true)), AppApiError::kPaymentFailed);
        answerWith(json(400, body));
        EXPECT_EQ(failureOf(patient.login("a@b.ru", "1")), AppApiError::kUnavailable);
    }
}
