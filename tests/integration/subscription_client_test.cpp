#include "core/device_info.h"
#include "core/service_settings.h"
#include "core/subscription.h"
#include "support/local_server.h"
#include "support/run_task.h"
#include "support/virtual_time.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using Response = LocalServer::Response;

namespace {

const QString kKey = QStringLiteral("secretKey1234");
const QByteArray kLinks = "vless://uuid-1@de.example:443?security=reality&pbk=K#Frankfurt\n"
                          "vless://uuid-2@203.0.113.5:8443?type=grpc#Amsterdam\n";

// The virtual clock's now, as seconds since the epoch, for expiry headers.
qint64 secondsOf(const QDateTime& instant) {
    return instant.toSecsSinceEpoch();
}

class SubscriptionClientTest : public testing::Test {
protected:
    void SetUp() override {
        LocalServer::trustTestCa();
        ServiceSettings settings = ServiceSettings::defaults();
        settings.serviceBase = QUrl(server.base());
        setServiceSettings(settings);
    }
    void TearDown() override { setServiceSettings(ServiceSettings::defaults()); }

    void answer(Response response) { server.route("/api.php", std::move(response)); }

    SubscriptionInfo fetch(std::chrono::milliseconds limit = 5s) {
        SubscriptionClient client(&network, device, time, limit);
        return runTask(client.fetch(kKey));
    }

    // The error of a failing fetch; fails the test when the fetch succeeds.
    std::optional<SubscriptionError> fetchError(std::chrono::milliseconds limit = 5s) {
        try {
            fetch(limit);
        } catch (const SubscriptionException& error) {
            EXPECT_FALSE(QString::fromUtf8(error.what()).contains(kKey));
            return error.error();
        }
        ADD_FAILURE() << "fetch succeeded";
        return std::nullopt;
    }

    LocalServer server;
    QNetworkAccessManager network;
    VirtualTime time;
    DeviceInfo device = DeviceInfo::make("machine-id", "Windows 10 22H2", "DESK-7", "Windows");
};

} // namespace

TEST_F(SubscriptionClientTest, ReadsAFullAnswerAndSendsTheDeviceHeaders) {
    const qint64 expire = secondsOf(time.now()) + 86400;
    answer(
        Response{.headers = {{"Subscription-Userinfo", "upload=10; download=5; total=100; expire=" +
                                                           QByteArray::number(expire)},
                             {"Routing", "lumi://routing/add/e30="},
                             {"X-Kestra-Trial", "1"},
                             {"Content-Type", "text/plain; charset=utf-8"}},
                 .body = kLinks});
    const SubscriptionInfo info = fetch();
    ASSERT_EQ(info.endpoints.size(), 2u);
    EXPECT_EQ(info.endpoints[0].uuid, "uuid-1");
    EXPECT_EQ(info.endpoints[1].identity(), "203.0.113.5:8443");
    EXPECT_EQ(info.used, 15);
    EXPECT_EQ(info.total, 100);
    ASSERT_TRUE(info.expireAt);
    EXPECT_EQ(info.expireAt->toSecsSinceEpoch(), expire);
    EXPECT_EQ(info.routing, std::optional<QString>("lumi://routing/add/e30="));
    EXPECT_TRUE(info.trial);

    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.queryItem("a"), "sub");
    EXPECT_EQ(request.queryItem("k"), kKey);
    for (const auto& [name, value] : device.headers())
        EXPECT_EQ(request.header(name.toLower()), value) << name.constData();
}

TEST_F(SubscriptionClientTest, MinimalAnswerHasNoExpiryRoutingOrTrial) {
    answer(Response{.headers = {{"x-kestra-trial", "true"}}, .body = kLinks});
    const SubscriptionInfo info = fetch();
    EXPECT_EQ(info.endpoints.size(), 2u);
    EXPECT_FALSE(info.expireAt);
    EXPECT_FALSE(info.routing);
    EXPECT_FALSE(info.trial); // only exactly "1" marks a trial
    EXPECT_EQ(info.used, 0);
    EXPECT_EQ(info.total, 0);
}

TEST_F(SubscriptionClientTest, StatusesAndHeadersGiveTheirErrorsInOrder) {
    const QByteArray past = QByteArray::number(secondsOf(time.now()) - 1);
    const QByteArray now = QByteArray::number(secondsOf(time.now()));
    struct Case {
        const char* what;
        Response response;
        std::optional<SubscriptionError> expected; // none: success
        bool expiry = false;                       // on success: an expiry instant is given
    };
    const std::vector<Case> cases = {
        {"403", Response{.status = 403, .body = kLinks}, SubscriptionError::notFound},
        {"404", Response{.status = 404}, SubscriptionError::notFound},
        {"500", Response{.status = 500, .body = kLinks}, SubscriptionError::server},
        {"201", Response{.status = 201, .body = kLinks}, SubscriptionError::server},
        // Statuses that Qt reports as errors of its own are still the service's answers.
        {"400", Response{.status = 400, .body = kLinks}, SubscriptionError::server},
        {"401", Response{.status = 401}, SubscriptionError::server},
        {"407", Response{.status = 407, .body = kLinks}, SubscriptionError::server},
        {"418", Response{.status = 418}, SubscriptionError::server},
        {"302 without a target", Response{.status = 302}, SubscriptionError::server},
        {"503 with device limit", Response{.status = 503, .headers = {{"x-hwid-limit", "true"}}},
         SubscriptionError::server},
        {"device limit with servers",
         Response{.headers = {{"X-Hwid-Limit", "true"}}, .body = kLinks},
         SubscriptionError::deviceLimit},
        {"device limit beats expiry",
         Response{
             .headers = {{"x-hwid-limit", "true"}, {"subscription-userinfo", "expire=" + past}},
             .body = kLinks},
         SubscriptionError::deviceLimit},
        {"capitals are no device limit",
         Response{.headers = {{"x-hwid-limit", "TRUE"}}, .body = kLinks}, std::nullopt},
        {"expired a second ago",
         Response{.headers = {{"subscription-userinfo", "expire=" + past}}, .body = kLinks},
         SubscriptionError::expired},
        {"expiry beats empty body",
         Response{.headers = {{"subscription-userinfo", "expire=" + past}}, .body = "nothing"},
         SubscriptionError::expired},
        {"expiring right now is still valid",
         Response{.headers = {{"subscription-userinfo", "expire=" + now}}, .body = kLinks},
         std::nullopt, true},
        {"expire 0", Response{.headers = {{"subscription-userinfo", "expire=0"}}, .body = kLinks},
         std::nullopt},
        {"garbage user info",
         Response{.headers = {{"subscription-userinfo", "\x01;;expire=soon;==;total=lots"}},
                  .body = kLinks},
         std::nullopt},
        {"empty body", Response{.body = ""}, SubscriptionError::noEndpoint},
        {"other schemes only", Response{.body = "vmess://a@b:1\nss://x@y:2"},
         SubscriptionError::noEndpoint},
        {"Base64 of bytes that are not UTF-8",
         Response{.body = QByteArray("vless://id@h:1#\xff\xfe").toBase64()},
         SubscriptionError::noEndpoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.response);
        if (c.expected) {
            EXPECT_EQ(fetchError(), c.expected);
        } else {
            const SubscriptionInfo info = fetch();
            EXPECT_EQ(info.endpoints.size(), 2u);
            EXPECT_EQ(info.total, 0);
            EXPECT_EQ(info.expireAt.has_value(), c.expiry);
        }
    }
}

TEST_F(SubscriptionClientTest, BodyTextFollowsTheCharset) {
    const QString name = QString::fromUtf8("Москва é");
    const QByteArray utf8Line = "vless://id@h:1#" + name.toUtf8();
    struct Case {
        const char* contentType; // nullptr: no header
        QByteArray body;
        QString expectedName;
    };
    const Case cases[] = {
        {"text/plain; charset=utf-8", utf8Line, name},
        {"text/plain;charset=\"UTF-8\"", utf8Line, name},
        {"application/json", utf8Line, name},
        // Without a charset, text is ISO-8859-1: UTF-8 bytes arrive as their Latin-1 letters.
        {nullptr, utf8Line, QString::fromLatin1(name.toUtf8())},
        {"text/plain", "vless://id@h:1#caf\xe9", QString::fromUtf8("café")},
        {"text/plain; charset=no-such-charset", "vless://id@h:1#caf\xe9",
         QString::fromUtf8("café")},
        {"text/plain; charset=iso-8859-1", "vless://id@h:1#caf\xe9", QString::fromUtf8("café")},
        // Base64 is always UTF-8, whatever the header says.
        {"text/plain; charset=iso-8859-1", utf8Line.toBase64(), name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType ? c.contentType : "no content type");
        Response response{.body = c.body};
        if (c.contentType)
            response.headers.append(
                qMakePair(QByteArray("Content-Type"), QByteArray(c.contentType)));
        answer(response);
        const SubscriptionInfo info = fetch();
        ASSERT_EQ(info.endpoints.size(), 1u);
        EXPECT_EQ(info.endpoints[0].name, c.expectedName);
    }
}

TEST_F(SubscriptionClientTest, TransportFailuresAreNetworkErrors) {
    QElapsedTimer clock;

    answer(Response{.neverAnswer = true});
    clock.start();
    EXPECT_EQ(fetchError(300ms), SubscriptionError::network);
    EXPECT_LT(clock.elapsed(), 2000);

    // The limit covers the whole exchange, not only the wait for the first byte.
    answer(Response{.body = QByteArray(4000, 'x'), .chunkSize = 100});
    clock.start();
    EXPECT_EQ(fetchError(150ms), SubscriptionError::network);
    EXPECT_LT(clock.elapsed(), 2000);

    answer(Response{.body = kLinks + QByteArray(5000, '\n'), .dropAfterBytes = 40});
    EXPECT_EQ(fetchError(), SubscriptionError::network);

    answer(Response{.body = kLinks, .stallAfterBytes = 10});
    EXPECT_EQ(fetchError(300ms), SubscriptionError::network);

    // Nothing listens on a port that was just released.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    ServiceSettings settings = serviceSettings();
    settings.serviceBase = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort));
    setServiceSettings(settings);
    EXPECT_EQ(fetchError(), SubscriptionError::network);
}

TEST_F(SubscriptionClientTest, ARedirectIsNotFollowed) {
    answer(
        Response{.status = 302, .headers = {{"Location", server.url("/elsewhere").toEncoded()}}});
    server.route("/elsewhere", Response{.body = kLinks});
    EXPECT_EQ(fetchError(), SubscriptionError::server);
    EXPECT_TRUE(server.requestsTo("/elsewhere").empty()); // the key went nowhere else
}

TEST_F(SubscriptionClientTest, AnAnswerAbove8MiBIsRefusedAsAServerError) {
    const QByteArray line = "vless://id@h:1#x\n";
    QByteArray big;
    while (big.size() <= SubscriptionClient::kMaxBodyBytes)
        big += line;
    struct Case {
        const char* what;
        Response response;
        std::optional<SubscriptionError> expected;
    };
    const Case cases[] = {
        {"declared length", Response{.body = big}, SubscriptionError::server},
        {"no length", Response{.body = big, .omitContentLength = true}, SubscriptionError::server},
        {"exactly 8 MiB", Response{.body = big.first(SubscriptionClient::kMaxBodyBytes)},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.response);
        if (c.expected)
            EXPECT_EQ(fetchError(20s), c.expected);
        else
            EXPECT_FALSE(fetch(20s).endpoints.empty());
    }
}

TEST_F(SubscriptionClientTest, SeveralFetchesMayRunAtOnce) {
    answer(Response{.body = kLinks, .delayMs = 100});
    SubscriptionClient client(&network, device, time, 5s);
    auto both = [](SubscriptionClient* c) -> QCoro::Task<std::size_t> {
        auto first = c->fetch(kKey);
        auto second = c->fetch(kKey);
        const auto a = co_await std::move(first);
        const auto b = co_await std::move(second);
        co_return a.endpoints.size() + b.endpoints.size();
    };
    EXPECT_EQ(runTask(both(&client)), 4u);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ResolveEndpointsDns, RealLookupsKeepOnlyIpv4Answers) {
    auto endpoint = [](const char* host) {
        auto parsed = VlessEndpoint::parse(QStringLiteral("vless://id@%1:443").arg(host));
        EXPECT_TRUE(parsed) << host;
        return *parsed;
    };
    const std::vector<VlessEndpoint> input = {
        endpoint("localhost"), endpoint("[::1]"), endpoint("ip6-localhost"),
        endpoint("no-such-host.invalid"), endpoint("192.0.2.44")};
    const auto result = runTask(resolveEndpoints(input), 20s);
    ASSERT_EQ(result.size(), input.size());
    EXPECT_EQ(result[0].host, "127.0.0.1");
    EXPECT_EQ(result[1].host, "::1");           // an IPv6-only answer keeps the name
    EXPECT_EQ(result[2].host, "ip6-localhost"); // IPv6-only, or unknown on this machine
    EXPECT_EQ(result[3].host, "no-such-host.invalid");
    EXPECT_EQ(result[4].host, "192.0.2.44");

    EXPECT_EQ(runTask(lookupIpv4("localhost", 5s)), std::optional<QString>("127.0.0.1"));
    EXPECT_EQ(runTask(lookupIpv4("::1", 5s)), std::nullopt);
}
