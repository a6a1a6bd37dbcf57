// The service failing while the program runs, through the real subscription client against the
// local HTTPS service, the real runner and the stand-in core: a failed refresh never takes the
// tunnel down, the last good subscription stays in use (also for the next connection), and the
// state shows the error that belongs to the failure.
#include "support/real_controller_world.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::RealControllerWorld;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Short enough that a request that never answers ends within the test, long enough for a
// loaded machine to finish a local TLS exchange.
constexpr std::chrono::milliseconds kSubscriptionLimit{1500};

const QString kNoInternet = QStringLiteral("Нет интернета");
const QString kUnavailable = QStringLiteral("Сервер недоступен, попробуйте позже");

struct ServiceFault {
    const char* name;
    // The failing answer, given the good one (for faults that damage it).
    std::function<LocalServer::Response(const LocalServer::Response& good)> answer;
    QString errorName; // in the log line "Подписка не загрузилась: ..."
    QString message;   // in state.error
};

void PrintTo(const ServiceFault& fault, std::ostream* os) {
    *os << fault.name;
}

const ServiceFault kFaults[] = {
    {"status500", [](const auto&) { return LocalServer::Response{.status = 500, .body = "oops"}; },
     "server", kUnavailable},
    {"status503Html",
     [](const auto&) {
         return LocalServer::Response{.status = 503,
                                      .headers = {{"content-type", "text/html"}},
                                      .body = "<html>maintenance</html>"};
     },
     "server", kUnavailable},
    {"neverAnswers", [](const auto&) { return LocalServer::Response{.neverAnswer = true}; },
     "network", kNoInternet},
    {"bodyCutInHalf",
     [](const LocalServer::Response& good) {
         LocalServer::Response cut = good;
         cut.dropAfterBytes = static_cast<int>(good.body.size() / 2);
         return cut;
     },
     "network", kNoInternet},
    {"stallsMidBody",
     [](const LocalServer::Response& good) {
         LocalServer::Response stalled = good;
         stalled.stallAfterBytes = static_cast<int>(good.body.size() / 2);
         return stalled;
     },
     "network", kNoInternet},
    {"garbageJson",
     [](const LocalServer::Response& good) {
         return LocalServer::Response{.headers = good.headers, .body = R"({"servers": [{"host": )"};
     },
     "noEndpoint", kUnavailable},
    {"garbageBase64",
     [](const LocalServer::Response& good) {
         // Decodes, but to bytes that are not UTF-8 text.
         return LocalServer::Response{.headers = good.headers,
                                      .body = QByteArray("\xff\xfe\x00\x81garbage", 11).toBase64()};
     },
     "noEndpoint", kUnavailable},
    {"linksOfOtherKinds",
     [](const LocalServer::Response& good) {
         return LocalServer::Response{
             .headers = good.headers,
             .body = "vmess://abc@1.2.3.4:443\nvless://@1.2.3.4:443\nnot a link\n"};
     },
     "noEndpoint", kUnavailable},
    {"noServerListed",
     [](const LocalServer::Response& good) {
         return LocalServer::Response{.headers = good.headers, .body = ""};
     },
     "noEndpoint", kUnavailable},
    {"keySuddenlyUnknown",
     [](const auto&) { return LocalServer::Response{.status = 404, .body = "no such key"}; },
     "notFound", QStringLiteral("Ключ не найден")},
};

class ServiceFailing : public testing::TestWithParam<ServiceFault> {};

std::vector<QString> identities(const std::optional<SubscriptionInfo>& info) {
    std::vector<QString> result;
    if (info)
        for (const VlessEndpoint& e : info->endpoints)
            result.push_back(e.identity());
    return result;
}

} // namespace

TEST_P(ServiceFailing, TunnelStaysUpLastGoodSubscriptionStaysAndTheErrorShows) {
    const ServiceFault& fault = GetParam();
    RealControllerWorld world({.subscriptionLimit = kSubscriptionLimit});
    AppController& c = *world.controller;
    world.storePreviousRun();
    runTask(c.init());
    ASSERT_EQ(c.state().status, VpnStatus::off) << world.logText();
    runTask(c.toggle(), 20s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected)) << world.logText();
    const qint64 pid = world.corePid();
    ASSERT_GT(pid, 0);
    const std::vector<QString> goodServers = identities(c.subscription());
    ASSERT_EQ(goodServers, std::vector<QString>{world.serverId()});
    const std::size_t listed = c.state().servers.size();

    // The hourly refresh meets the failing service.
    const LocalServer::Response good = world.goodSubscription();
    world.subscriptionAnswer = [&] { return fault.answer(good); };
    runTask(c.refresh(), 10s);

    EXPECT_EQ(c.state().error, fault.message);
    EXPECT_EQ(c.state().status, VpnStatus::connected);
    EXPECT_TRUE(world.runner->isRunning());
    EXPECT_EQ(world.corePid(), pid);
    EXPECT_EQ(identities(c.subscription()), goodServers);
    EXPECT_EQ(c.state().servers.size(), listed);
    EXPECT_EQ(c.state().maskedKey, maskKey(QString::fromLatin1(RealControllerWorld::kKey)));
    EXPECT_EQ(runTask(world.keyStore.read()), QString::fromLatin1(RealControllerWorld::kKey));
    EXPECT_EQ(world.logCount(QStringLiteral("Подписка не загрузилась: ") + fault.errorName), 1)
        << world.logText();

    // The tunnel drops while the service is still failing: the next attempt goes on with the
    // last good subscription and brings the tunnel back.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(world.reaches(VpnStatus::noServer)) << world.logText();
    world.time.advance(5s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected, 15s)) << world.logText();
    EXPECT_NE(world.corePid(), pid);
    EXPECT_EQ(world.logCount(QStringLiteral("Подписка не загрузилась: ") + fault.errorName), 2);
    EXPECT_EQ(identities(c.subscription()), goodServers);

    // The service recovers: the next refresh clears the error.
    world.subscriptionAnswer = [&] { return world.goodSubscription(); };
    runTask(c.refresh(), 10s);
    EXPECT_FALSE(c.state().error.has_value());
    EXPECT_EQ(c.state().status, VpnStatus::connected);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceFailing, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<ServiceFault>& info) {
                             return std::string(info.param.name);
                         });

// Without any good subscription (first start while the service is failing) there is nothing
// to connect with: the error shows and the attempt is retried on schedule.
TEST(ServiceFailingFromTheStart, NoSubscriptionYetMeansRetriesWithTheError) {
    RealControllerWorld world({.subscriptionLimit = kSubscriptionLimit});
    AppController& c = *world.controller;
    world.storePreviousRun();
    world.subscriptionAnswer = [] { return LocalServer::Response{.status = 500}; };
    runTask(c.init());
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_EQ(c.state().error, kUnavailable);
    EXPECT_FALSE(c.subscription().has_value());

    runTask(c.toggle(), 10s);
    EXPECT_EQ(c.state().status, VpnStatus::noServer);
    EXPECT_EQ(c.state().error, kUnavailable);
    EXPECT_FALSE(world.runner->isRunning());
    ASSERT_EQ(world.time.singleShotDelays.size(), 1u);
    EXPECT_EQ(world.time.singleShotDelays.back(), 5s);

    // The service comes back before the retry: the retry connects.
    world.subscriptionAnswer = [&] { return world.goodSubscription(); };
    world.time.advance(5s);
    ASSERT_TRUE(world.reaches(VpnStatus::connected, 15s)) << world.logText();
    EXPECT_FALSE(c.state().error.has_value());
}

// The user switches off while the attempt's subscription request hangs: when the request
// finally times out, the old attempt must not start a core or schedule a retry.
TEST(ServiceFailingFromTheStart, SwitchingOffWhileTheSubscriptionRequestHangs) {
    RealControllerWorld world({.subscriptionLimit = kSubscriptionLimit});
    AppController& c = *world.controller;
    world.storePreviousRun();
    runTask(c.init());
    ASSERT_EQ(c.state().status, VpnStatus::off);
    const int idleTimers = world.time.pendingCount();

    world.subscriptionAnswer = [] { return LocalServer::Response{.neverAnswer = true}; };
    const int before = world.subscriptionRequests();
    QCoro::Task<> switchingOn = c.toggle();
    ASSERT_TRUE(waitUntil([&] { return world.subscriptionRequests() > before; }))
        << "the attempt's subscription request never arrived";
    EXPECT_EQ(c.state().status, VpnStatus::connecting);

    runTask(c.toggle(), 5s);
    EXPECT_EQ(c.state().status, VpnStatus::off);

    // The hanging request ends by its time limit; the superseded attempt then ends quietly.
    ASSERT_TRUE(waitUntil([&] { return switchingOn.isReady(); }, kSubscriptionLimit + 5s));
    EXPECT_EQ(c.state().status, VpnStatus::off);
    EXPECT_FALSE(world.runner->isRunning());
    EXPECT_EQ(world.time.pendingCount(), idleTimers);
    EXPECT_EQ(world.logCount(QStringLiteral("Запуск ядра")), 0);
    EXPECT_FALSE(c.wantConnected());
}
