#include "core/geo_store.h"
#include "core/service_settings.h"
#include "support/local_server.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::runTask;
using Response = LocalServer::Response;

namespace {

QByteArray data(char fill, int size = 4096) {
    return QByteArray(size, fill);
}

class GeoStoreTest : public testing::Test {
protected:
    void SetUp() override {
        LocalServer::trustTestCa();
        ServiceSettings settings = ServiceSettings::defaults();
        settings.serviceBase = QUrl(server.base());
        settings.geoBase = QUrl(server.base() + "/geo");
        setServiceSettings(settings);
        ASSERT_TRUE(folder.isValid());
    }
    void TearDown() override { setServiceSettings(ServiceSettings::defaults()); }

    QString path(const QString& name) const { return folder.filePath("geo/" + name); }

    QByteArray contents(const QString& name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Puts a file in place with the given age.
    void place(const QString& name, const QByteArray& body, std::chrono::seconds age) {
        QDir().mkpath(folder.filePath("geo"));
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
        file.flush(); // a later flush would move the time again
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-age.count()),
                                     QFileDevice::FileModificationTime));
    }

    RoutingProfile profile(QUrl geosite, QUrl geoip) {
        RoutingProfile p;
        p.geositeUrl = std::move(geosite);
        p.geoipUrl = std::move(geoip);
        return p;
    }

    RoutingProfile defaultUrls() {
        return RoutingProfile::fromJson(nlohmann::ordered_json::parse(R"({"ProxySites": []})"));
    }

    void ensureFresh(RoutingProfile p, std::chrono::seconds maxAge = GeoStore::kDefaultMaxAge,
                     std::chrono::milliseconds limit = 5s) {
        GeoStore store(folder.filePath("geo"), &network, limit);
        runTask(store.ensureFresh(std::move(p), maxAge));
    }

    QStringList requestedPaths() const {
        QStringList paths;
        for (const auto& request : server.requests())
            paths << request.path;
        return paths;
    }

    LocalServer server;
    QNetworkAccessManager network;
    QTemporaryDir folder;
};

} // namespace

TEST_F(GeoStoreTest, DownloadsMissingFilesGeositeFirst) {
    server.route("/geo/geosite.dat", Response{.body = data('s')});
    server.route("/geo/geoip.dat", Response{.body = data('i', 1000)});
    ensureFresh(defaultUrls());
    EXPECT_EQ(requestedPaths(), (QStringList{"/geo/geosite.dat", "/geo/geoip.dat"}));
    EXPECT_EQ(contents("geosite.dat"), data('s'));
    EXPECT_EQ(contents("geoip.dat"), data('i', 1000)); // exactly 1,000 bytes is data
    EXPECT_FALSE(QFile::exists(path("geosite.dat.tmp")));
    EXPECT_FALSE(QFile::exists(path("geoip.dat.tmp")));
}

TEST_F(GeoStoreTest, FreshFilesAreNotFetchedAgain) {
    server.route("/geo/geosite.dat", Response{.body = data('n')});
    server.route("/geo/geoip.dat", Response{.body = data('n')});
    place("geosite.dat", data('o'), 23h);
    place("geoip.dat", data('o'), 24h); // exactly the maximum age: stale
    ensureFresh(defaultUrls(), 24h);
    EXPECT_EQ(requestedPaths(), QStringList{"/geo/geoip.dat"});
    EXPECT_EQ(contents("geosite.dat"), data('o'));
    EXPECT_EQ(contents("geoip.dat"), data('n'));

    // The new modification time starts a new period.
    ensureFresh(defaultUrls(), 24h);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(GeoStoreTest, FailedRefreshesKeepTheStaleFile) {
    struct Case {
        const char* what;
        Response response;
    };
    const std::vector<Case> cases = {
        {"404", Response{.status = 404, .body = data('x')}},
        {"500", Response{.status = 500, .body = data('x')}},
        {"999 bytes", Response{.body = data('x', 999)}},
        {"empty", Response{.body = {}}},
        {"slower than the limit", Response{.body = data('x'), .neverAnswer = true}},
        {"stalls mid-body", Response{.body = data('x'), .stallAfterBytes = 1500}},
        {"dropped mid-body", Response{.body = data('x', 100000), .dropAfterBytes = 2000}},
        {"redirect",
         Response{.status = 302, .headers = {{"Location", "https://localhost/geo/geosite.dat"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        place("geosite.dat", data('o'), 48h);
        place("geoip.dat", data('o'), 48h);
        server.route("/geo/geosite.dat", c.response);
        server.route("/geo/geoip.dat", c.response);
        const auto before = server.requests().size();
        ensureFresh(defaultUrls(), 24h, 300ms);
        EXPECT_EQ(server.requests().size(), before + 2);
        EXPECT_EQ(contents("geosite.dat"), data('o'));
        EXPECT_EQ(contents("geoip.dat"), data('o'));
        // Nothing half-written stays behind.
        EXPECT_FALSE(QFile::exists(path("geosite.dat.tmp")));
        EXPECT_FALSE(QFile::exists(path("geoip.dat.tmp")));
    }
}

TEST_F(GeoStoreTest, ABodyAboveTheCapIsRefusedWhileStreaming) {
    EXPECT_EQ(GeoStore::kMaximumBytes, 64 * 1024 * 1024);
    // The production cap is 64 MiB; a small one shows the same rule quickly.
    constexpr qint64 cap = 20000;
    struct Case {
        const char* what;
        Response response;
        QByteArray expected;
    };
    const Case cases[] = {
        {"declared length", Response{.body = data('h', cap + 1)}, data('o')},
        {"no length", Response{.body = data('h', cap + 1), .omitContentLength = true}, data('o')},
        {"in pieces", Response{.body = data('h', cap + 1), .chunkSize = 4096}, data('o')},
        {"exactly the cap", Response{.body = data('h', cap), .omitContentLength = true},
         data('h', cap)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        place("geosite.dat", data('o'), 48h);
        server.route("/geo/geosite.dat", c.response);
        GeoStore store(folder.filePath("geo"), &network, 5s, cap);
        runTask(store.ensureFresh(profile(server.url("/geo/geosite.dat"), QUrl()), 24h));
        EXPECT_EQ(contents("geosite.dat"), c.expected);
        EXPECT_FALSE(QFile::exists(path("geosite.dat.tmp")));
    }
}

TEST_F(GeoStoreTest, RefusedUrlsAreNeverRequested) {
    server.route("/geo/geosite.dat", Response{.body = data('n')});
    server.route("/geo/geoip.dat", Response{.body = data('n')});
    LocalServer plain(LocalServer::Scheme::Http);
    plain.route("/geo/geoip.dat", Response{.body = data('n')});
    place("geosite.dat", data('o'), 48h);

    const QUrl offList(QStringLiteral("https://localhost:%1/geo/geosite.dat").arg(server.port()));
    const QUrl insecure(plain.base() + "/geo/geoip.dat");
    ensureFresh(profile(offList, insecure), 24h);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(contents("geosite.dat"), data('o'));
    EXPECT_FALSE(QFile::exists(path("geoip.dat")));
}

TEST_F(GeoStoreTest, LeftOverTemporaryFileIsOverwritten) {
    place("geosite.dat.tmp", "half a datab", 1h);
    server.route("/geo/geosite.dat", Response{.body = data('s')});
    ensureFresh(profile(server.url("/geo/geosite.dat"), QUrl()));
    EXPECT_EQ(contents("geosite.dat"), data('s'));
    EXPECT_FALSE(QFile::exists(path("geosite.dat.tmp")));
}

TEST_F(GeoStoreTest, FolderThatCannotBeCreatedIsAnError) {
    QFile blocker(folder.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    GeoStore store(folder.filePath("blocker/geo"), &network);
    EXPECT_THROW(runTask(store.ensureFresh(defaultUrls())), std::runtime_error);
}
