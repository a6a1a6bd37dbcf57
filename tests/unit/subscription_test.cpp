#include "core/subscription.h"
#include "support/run_task.h"

#include <QHostAddress>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const char* kFullLink =
    "vless://0b6a2e0c-1f1d-4c1e-9a7e-1234567890ab@Example.COM:8443?security=reality&sni=www."
    "microsoft.com&pbk=PUBKEY_abc-123&sid=6ba85179e30d4fc2&fp=firefox&flow=xtls-rprx-vision"
    "&type=grpc&spx=%2Fsearch%3Fq%3Da+b#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt";

} // namespace

TEST(VlessEndpoint, ReadsEveryField) {
    const auto endpoint = VlessEndpoint::parse(QString::fromUtf8(kFullLink));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->uuid, "0b6a2e0c-1f1d-4c1e-9a7e-1234567890ab");
    EXPECT_EQ(endpoint->host, "example.com");
    EXPECT_EQ(endpoint->port, 8443);
    EXPECT_EQ(endpoint->name, QString::fromUtf8("🇩🇪 Frankfurt"));
    EXPECT_EQ(endpoint->security, "reality");
    EXPECT_EQ(endpoint->sni, "www.microsoft.com");
    EXPECT_EQ(endpoint->pbk, "PUBKEY_abc-123");
    EXPECT_EQ(endpoint->sid, "6ba85179e30d4fc2");
    EXPECT_EQ(endpoint->fp, "firefox");
    EXPECT_EQ(endpoint->flow, "xtls-rprx-vision");
    EXPECT_EQ(endpoint->type, "grpc");
    EXPECT_EQ(endpoint->spx, std::optional<QString>("/search?q=a b"));
    EXPECT_EQ(endpoint->identity(), "example.com:8443");
}

TEST(VlessEndpoint, DefaultsForAbsentParts) {
    const auto endpoint =
        VlessEndpoint::parse("  vless://id@203.0.113.5?security=reality&pbk=K&sid=01  ");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->port, 443);
    EXPECT_EQ(endpoint->name, "");
    EXPECT_EQ(endpoint->fp, "chrome");
    EXPECT_EQ(endpoint->type, "tcp");
    EXPECT_EQ(endpoint->flow, "");
    EXPECT_EQ(endpoint->sni, "");
    EXPECT_FALSE(endpoint->spx.has_value());
    EXPECT_EQ(endpoint->security, "reality");
    EXPECT_EQ(endpoint->identity(), "203.0.113.5:443");

    const auto bare = VlessEndpoint::parse("VLESS://id@host");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->security, "none");
}

TEST(VlessEndpoint, MalformedPercentEscapesStayAsWritten) {
    struct Case {
        const char* escaped;
        QString decoded;
    };
    const Case cases[] = {
        {"%zz", u"%zz"_qs},      {"100%", u"100%"_qs},      {"%4", u"%4"_qs},
        {"%4%D0%B0", u"%4а"_qs}, // the broken escape stays, the good ones after it decode
        {"a%2", u"a%2"_qs},      {"%D0%B0%%41", u"а%A"_qs}, {"%e2%9c%93", u"✓"_qs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const auto endpoint = VlessEndpoint::parse(
            QStringLiteral("vless://id@host:1?sni=") + QString::fromUtf8(c.escaped) +
            QStringLiteral("+x#") + QString::fromUtf8(c.escaped));
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->name, c.decoded);
        EXPECT_EQ(endpoint->sni, c.decoded + u" x"_qs);
    }
}

struct LinkCase {
    const char* line;
    const char* host; // nullptr: rejected
    int port = 443;
};

class VlessLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(VlessLinks, AcceptsOnlyUsableLinks) {
    const auto endpoint = VlessEndpoint::parse(QString::fromUtf8(GetParam().line));
    if (!GetParam().host) {
        EXPECT_FALSE(endpoint) << endpoint->host.toStdString();
        return;
    }
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host, QString::fromUtf8(GetParam().host));
    EXPECT_EQ(endpoint->port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VlessLinks,
    testing::Values(
        LinkCase{"vless://id@[2001:DB8::1]:8443", "2001:db8::1", 8443},
        LinkCase{"vless://id@[::1]", "::1", 443}, LinkCase{"vless://id@host:", "host", 443},
        LinkCase{"vless://id@host/path?type=ws", "host", 443},
        LinkCase{"vless://a:b@host:1", "host", 1},
        LinkCase{"vless://@host:443", nullptr},    // empty user info
        LinkCase{"vless://host:443", nullptr},     // no user info
        LinkCase{"vless://id@:443", nullptr},      // no host
        LinkCase{"vmess://id@host:443", nullptr},  // other scheme
        LinkCase{"trojan://id@host:443", nullptr}, // other scheme
        LinkCase{"vless:id@host", nullptr},        // no authority
        LinkCase{"vless://id@host:99999", nullptr}, LinkCase{"vless://id@host:8a", nullptr},
        LinkCase{"vless://id@2001:db8::1", nullptr}, // unbracketed IPv6
        LinkCase{"vless://id@[2001:db8::1", nullptr}, LinkCase{"vless://id@[not-ip]:1", nullptr},
        LinkCase{"vless://i d@host", nullptr}, LinkCase{"vless://id@ho st", nullptr},
        LinkCase{"", nullptr}, LinkCase{"://", nullptr}, LinkCase{"vless://", nullptr}));

TEST(UserInfo, ReadsTheConventionalHeader) {
    struct Case {
        const char* text;
        qint64 used;
        qint64 total;
        std::optional<qint64> expireSeconds;
    };
    const Case cases[] = {
        {"upload=10; download=5; total=100; expire=1767225600", 15, 100, 1767225600},
        {"upload=abc; download=5; total=100", 5, 100, std::nullopt}, // not a number counts 0
        {"upload=10; garbage; download=5", 15, 0, std::nullopt},     // piece without "=" skipped
        {"upload=1=2; download=5", 5, 0, std::nullopt},              // three parts skipped
        {"upload=1; upload=7", 7, 0, std::nullopt},                  // later piece wins
        {"expire=0", 0, 0, std::nullopt},
        {"expire=-5", 0, 0, std::nullopt},
        {" total = 42 ;expire= 1 ", 0, 42, 1},
        {"", 0, 0, std::nullopt},
        {";;;==;", 0, 0, std::nullopt},
        {"upload=9223372036854775807; download=9223372036854775807", INT64_MAX, 0, std::nullopt},
        {"expire=9223372036854775807", 0, 0, 253402300799}, // clamped to the latest instant
    };
    // A NUL inside a value makes it no number, not a shorter one.
    const UserInfo withNul = parseUserInfo(QStringLiteral("upload=12") + QChar(0) +
                                           QStringLiteral("34; download=5; total=7") + QChar(0));
    EXPECT_EQ(withNul.used, 5);
    EXPECT_EQ(withNul.total, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const UserInfo info = parseUserInfo(QString::fromUtf8(c.text));
        EXPECT_EQ(info.used, c.used);
        EXPECT_EQ(info.total, c.total);
        ASSERT_EQ(info.expire.has_value(), c.expireSeconds.has_value());
        if (c.expireSeconds) {
            EXPECT_EQ(info.expire->toSecsSinceEpoch(), *c.expireSeconds);
            EXPECT_EQ(info.expire->timeSpec(), Qt::UTC);
        }
    }
}

namespace {

const QString kPlainBody = QString::fromUtf8(
    "vless://u1@a.example:443?security=reality&pbk=K1&sid=01#%F0%9F%87%A9%F0%9F%87%AA%20Берлин\n"
    "vless://u2@203.0.113.7:2053?type=ws#Wi-Fi\r\n"
    "# a comment line\r"
    "vmess://ignored@host:1\n"
    "\n"
    "vless://u3@[2001:db8::2]:8443#IPv6 ~~~?\?\?>>>~~~");

QString base64Of(const QString& text, QByteArray::Base64Options options) {
    return QString::fromLatin1(text.toUtf8().toBase64(options));
}

} // namespace

TEST(ParseEndpoints, PlainLinesInOrderSkippingOthers) {
    const auto endpoints = parseEndpoints(kPlainBody);
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0].uuid, "u1");
    EXPECT_EQ(endpoints[0].name, QString::fromUtf8("🇩🇪 Берлин"));
    EXPECT_EQ(endpoints[1].identity(), "203.0.113.7:2053");
    EXPECT_EQ(endpoints[1].type, "ws");
    EXPECT_EQ(endpoints[2].host, "2001:db8::2");
}

TEST(ParseEndpoints, EveryBase64FormGivesTheSameList) {
    const auto expected = parseEndpoints(kPlainBody);
    QString wrapped = base64Of(kPlainBody, QByteArray::Base64Encoding);
    for (qsizetype i = 60; i < wrapped.size(); i += 61)
        wrapped.insert(i, i % 2 ? "\r\n" : "\n");
    const QString forms[] = {
        base64Of(kPlainBody, QByteArray::Base64Encoding),
        wrapped,
        base64Of(kPlainBody, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
        base64Of(kPlainBody, QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals),
        "  \n" + base64Of(kPlainBody, QByteArray::Base64UrlEncoding) + "\n\n",
    };
    for (const QString& form : forms) {
        SCOPED_TRACE(form.left(40).toStdString());
        EXPECT_EQ(parseEndpoints(form), expected);
    }
    // The body must differ in the two alphabets for the URL-safe case to mean anything.
    EXPECT_TRUE(forms[0].contains('+') || forms[0].contains('/'));
}

TEST(ParseEndpoints, Base64IgnoresUnicodeWhiteSpaceToo) {
    const auto expected = parseEndpoints(kPlainBody);
    QString spaced = base64Of(kPlainBody, QByteArray::Base64Encoding);
    // No-break space, line separator, ideographic space, next line.
    const QString spaces[] = {u"\u00A0"_qs, u"\u2028"_qs, u"\u3000"_qs, u"\u0085"_qs};
    for (qsizetype i = 40, n = 0; i < spaced.size(); i += 41, ++n)
        spaced.insert(i, spaces[n % 4]);
    EXPECT_EQ(parseEndpoints(spaced), expected);
    // Other non-ASCII characters still make the body malformed.
    EXPECT_TRUE(parseEndpoints(base64Of(kPlainBody, QByteArray::Base64Encoding) + u"é"_qs).empty());
}

TEST(ParseEndpoints, MalformedBodiesGiveNothing) {
    const QString bodies[] = {
        "",
        "   \n ",
        "not base64 at all!",
        "QUJD=RA==", // data after padding
        "QUJDR",     // a lone trailing character
        "QUJD===",   // too much padding
        QString::fromLatin1(QByteArray("\xff\xfe vless://id@host").toBase64()), // not UTF-8
        QString::fromLatin1(QByteArray("hello world").toBase64()), // decodes, holds no links
        "vmess://id@host:443\ntrojan://x@y",
    };
    for (const QString& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_TRUE(parseEndpoints(body).empty());
    }
}

TEST(Dns, DottedIpv4AndFirstIpv4Answer) {
    EXPECT_TRUE(isDottedIpv4("203.0.113.5"));
    for (const char* host : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "0255.1.1.1"})
        EXPECT_TRUE(isDottedIpv4(host)) << host;
    // A number above 255 makes no address: such a host is a name to look up.
    for (const char* host :
         {"203.0.113", "1.2.3.4.5", "1..2.3", ".1.2.3", "1.2.3.", "a.b.c.d", "::1", "", "1.2.3.4 ",
          "999.1.1.1", "1.2.3.256", "1.99999999999999999999.3.4"})
        EXPECT_FALSE(isDottedIpv4(host)) << host;

    EXPECT_EQ(firstIpv4Address({QHostAddress("::1"), QHostAddress("2001:db8::1")}), std::nullopt);
    EXPECT_EQ(firstIpv4Address(
                  {QHostAddress("::1"), QHostAddress("192.0.2.1"), QHostAddress("192.0.2.2")}),
              std::optional<QString>("192.0.2.1"));
    EXPECT_EQ(firstIpv4Address({}), std::nullopt);
}

namespace {

std::vector<QString> g_lookups;

QCoro::Task<std::optional<QString>> scriptedLookup(QString host, std::chrono::milliseconds) {
    g_lookups.push_back(host);
    if (host == "a.example")
        co_return QString("192.0.2.10");
    if (host == "b.example")
        co_return QString("192.0.2.20");
    if (host == "throws.example")
        throw std::runtime_error("resolver broke");
    co_return std::nullopt;
}

VlessEndpoint endpointOn(const QString& host, int port = 443) {
    auto endpoint = VlessEndpoint::parse(QStringLiteral("vless://id@%1:%2?sni=%1#name")
                                             .arg(host.contains(':') ? '[' + host + ']' : host)
                                             .arg(port));
    EXPECT_TRUE(endpoint) << host.toStdString();
    return *endpoint;
}

} // namespace

TEST(ResolveEndpoints, OneLookupPerDistinctNameKeepingOrderAndSni) {
    g_lookups.clear();
    const std::vector<VlessEndpoint> input = {
        endpointOn("a.example", 1),       endpointOn("203.0.113.9"),
        endpointOn("b.example"),          endpointOn("a.example", 2),
        endpointOn("nowhere.example"),    endpointOn("throws.example"),
        endpointOn("nowhere.example", 3), endpointOn("2001:db8::1"),
    };
    const auto result = testsupport::runTask(resolveEndpoints(input, scriptedLookup));
    ASSERT_EQ(result.size(), input.size());
    const std::vector<QString> hosts = {"192.0.2.10",      "203.0.113.9",     "192.0.2.20",
                                        "192.0.2.10",      "nowhere.example", "throws.example",
                                        "nowhere.example", "2001:db8::1"};
    for (std::size_t i = 0; i < input.size(); ++i) {
        EXPECT_EQ(result[i].host, hosts[i]) << i;
        VlessEndpoint expected = input[i];
        expected.host = result[i].host;
        EXPECT_EQ(result[i], expected) << "only the host may change, " << i;
    }
    EXPECT_EQ(result[0].sni, "a.example");
    // Dotted addresses are never looked up; every distinct name exactly once, in order.
    EXPECT_EQ(g_lookups, (std::vector<QString>{"a.example", "b.example", "nowhere.example",
                                               "throws.example", "2001:db8::1"}));
}

TEST(SubscriptionError, NamesAndTexts) {
    EXPECT_EQ(subscriptionErrorName(SubscriptionError::deviceLimit), "deviceLimit");
    EXPECT_EQ(subscriptionErrorText(SubscriptionError::noEndpoint), "SubscriptionError.noEndpoint");
    const SubscriptionException error(SubscriptionError::notFound);
    EXPECT_STREQ(error.what(), "SubscriptionError.notFound");
    EXPECT_EQ(error.error(), SubscriptionError::notFound);
}
