#include "core/subscription.h"

#include "core/access_key.h"
#include "core/base64_text.h"
#include "core/clock.h"
#include "core/reply_wait.h"

#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <algorithm>
#include <limits>
#include <memory>
#include <qcoro/qcorosignal.h>

// ---------------------------------------------------------------------------------------------
// VLESS links

namespace {

bool isSchemeChar(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first)
        return letter;
    return letter || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Characters that never appear unescaped in a link's authority.
bool isForbiddenInAuthority(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x21 || u == 0x7F)
        return true; // controls and space
    switch (u) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return c.isSpace();
    }
}

int hexValue(char16_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding in which an escape that is not "%" and two hex digits stays as written
// ("%zz", "%4%B0"); the decoded bytes are read as UTF-8. `plusIsSpace` for query values.
QString percentDecode(QStringView value, bool plusIsSpace) {
    if (!value.contains(u'%') && !(plusIsSpace && value.contains(u'+')))
        return value.toString();
    const QByteArray bytes = value.toUtf8();
    QByteArray decoded;
    decoded.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '%' && i + 2 < bytes.size()) {
            const int high = hexValue(char16_t(uchar(bytes[i + 1])));
            const int low = hexValue(char16_t(uchar(bytes[i + 2])));
            if (high >= 0 && low >= 0) {
                decoded += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return QString::fromUtf8(decoded);
}

// Percent-decoding of a query value in the form-encoded way ("+" is a space).
QString formDecode(QStringView value) {
    return percentDecode(value, true);
}

struct HostPort {
    QString host;
    int port = 443;
};

std::optional<HostPort> parseHostPort(QStringView text) {
    HostPort result;
    QStringView portText;
    bool hasPort = false;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        const QStringView literal = text.sliced(1, close - 1);
        QHostAddress address;
        if (!address.setAddress(literal.toString()) ||
            address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        result.host = literal.toString().toLower();
        const QStringView after = text.sliced(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':'))
                return std::nullopt;
            portText = after.sliced(1);
            hasPort = true;
        }
    } else {
        const qsizetype colon = text.indexOf(u':');
        if (colon >= 0) {
            if (text.indexOf(u':', colon + 1) >= 0)
                return std::nullopt; // an unbracketed IPv6 address or a stray colon
            portText = text.sliced(colon + 1);
            text = text.first(colon);
            hasPort = true;
        }
        for (const QChar c : text) {
            if (c == u'[' || c == u']' || c == u'%')
                return std::nullopt;
        }
        result.host = text.toString().toLower();
    }
    if (hasPort && !portText.isEmpty()) {
        if (portText.size() > 5)
            return std::nullopt;
        int port = 0;
        for (const QChar c : portText) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            port = port * 10 + (c.unicode() - '0');
        }
        if (port > 65535)
            return std::nullopt;
        result.port = port;
    }
    return result;
}

} // namespace

std::optional<VlessEndpoint> VlessEndpoint::parse(const QString& line) {
    return parse(QStringView(line));
}

std::optional<VlessEndpoint> VlessEndpoint::parse(QStringView line) {
    const QStringView text = line.trimmed();

    const qsizetype colon = text.indexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    for (qsizetype i = 0; i < colon; ++i) {
        if (!isSchemeChar(text[i], i == 0))
            return std::nullopt;
    }
    if (text.first(colon).compare(u"vless", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    QStringView rest = text.sliced(colon + 1);
    if (!rest.startsWith(u"//"))
        return std::nullopt;
    rest = rest.sliced(2);

    QStringView fragment;
    bool hasFragment = false;
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
        fragment = rest.sliced(hash + 1);
        rest = rest.first(hash);
        hasFragment = true;
    }
    QStringView query;
    if (const qsizetype question = rest.indexOf(u'?'); question >= 0) {
        query = rest.sliced(question + 1);
        rest = rest.first(question);
    }
    QStringView authority = rest;
    if (const qsizetype slash = rest.indexOf(u'/'); slash >= 0)
        authority = rest.first(slash);
    for (const QChar c : authority) {
        if (isForbiddenInAuthority(c))
            return std::nullopt;
    }

    const qsizetype at = authority.lastIndexOf(u'@');
    if (at <= 0)
        return std::nullopt; // no user-info part, or an empty one
    const auto hostPort = parseHostPort(authority.sliced(at + 1));
    if (!hostPort || hostPort->host.isEmpty())
        return std::nullopt;

    VlessEndpoint endpoint;
    endpoint.uuid = authority.first(at).toString();
    endpoint.host = hostPort->host;
    endpoint.port = hostPort->port;
    if (hasFragment) {
        endpoint.name = percentDecode(fragment, false);
    }

    // Later occurrences of a key replace earlier ones, as in a decoded form.
    for (const QStringView piece : query.tokenize(u'&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype equals = piece.indexOf(u'=');
        const QStringView key = equals < 0 ? piece : piece.first(equals);
        const QStringView raw = equals < 0 ? QStringView() : piece.sliced(equals + 1);
        const QString decodedKey =
            key.contains(u'%') || key.contains(u'+') ? formDecode(key) : QString();
        const QStringView name = decodedKey.isNull() ? key : QStringView(decodedKey);
        if (name == u"security")
            endpoint.security = formDecode(raw);
        else if (name == u"sni")
            endpoint.sni = formDecode(raw);
        else if (name == u"pbk")
            endpoint.pbk = formDecode(raw);
        else if (name == u"sid")
            endpoint.sid = formDecode(raw);
        else if (name == u"fp")
            endpoint.fp = formDecode(raw);
        else if (name == u"flow")
            endpoint.flow = formDecode(raw);
        else if (name == u"type")
            endpoint.type = formDecode(raw);
        else if (name == u"spx")
            endpoint.spx = formDecode(raw);
    }
    return endpoint;
}

namespace {

// True when the text holds "://" anywhere; a quick scan for colons, as Base64 bodies have none.
bool containsSchemeSeparator(QStringView text) {
    for (qsizetype at = text.indexOf(u':'); at >= 0; at = text.indexOf(u':', at + 1)) {
        if (text.sliced(at + 1).startsWith(u"//"))
            return true;
    }
    return false;
}

} // namespace

std::vector<VlessEndpoint> parseEndpoints(const QString& body) {
    QString text = body.trimmed();
    if (!containsSchemeSeparator(text)) {
        const auto bytes = base64text::decode(text, base64text::Mode::Lenient);
        if (!bytes)
            return {};
        auto decoded = base64text::strictUtf8(*bytes);
        if (!decoded)
            return {};
        text = std::move(*decoded);
    }
    std::vector<VlessEndpoint> endpoints;
    const QStringView view(text);
    qsizetype start = 0;
    const qsizetype size = view.size();
    // A line ends at a line feed, a carriage return, or both together.
    while (start <= size) {
        qsizetype end = start;
        while (end < size && view[end] != u'\n' && view[end] != u'\r')
            ++end;
        const QStringView line = view.sliced(start, end - start);
        if (!line.trimmed().isEmpty()) {
            if (auto endpoint = VlessEndpoint::parse(line))
                endpoints.push_back(std::move(*endpoint));
        }
        if (end < size && view[end] == u'\r' && end + 1 < size && view[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
    return endpoints;
}

// ---------------------------------------------------------------------------------------------
// Subscription header and errors

UserInfo parseUserInfo(const QString& text) {
    QHash<QString, qint64> values;
    for (const QStringView piece : QStringView(text).tokenize(u';')) {
        const QList<QStringView> parts = piece.split(u'=');
        if (parts.size() != 2)
            continue;
        bool ok = false;
        const QStringView text = parts[1].trimmed();
        // A NUL would end the number early in the conversion: such a value is not a number.
        qint64 value = text.contains(QChar(0)) ? 0 : text.toLongLong(&ok, 10);
        if (!ok)
            value = 0;
        values.insert(parts[0].trimmed().toString(), value);
    }
    UserInfo info;
    // Wrap-free sums: hostile headers may carry numbers near the 64-bit limit.
    const qint64 upload = values.value(QStringLiteral("upload"));
    const qint64 download = values.value(QStringLiteral("download"));
    if (qint64 sum; !__builtin_add_overflow(upload, download, &sum))
        info.used = sum;
    else
        info.used =
            upload > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    info.total = values.value(QStringLiteral("total"));
    const qint64 expire = values.value(QStringLiteral("expire"));
    // Beyond QDateTime's range an expiry is as good as none.
    constexpr qint64 kLatestSeconds = 253402300799; // 9999-12-31T23:59:59Z
    if (expire >= 1)
        info.expire = QDateTime::fromSecsSinceEpoch(std::min(expire, kLatestSeconds), Qt::UTC);
    return info;
}

QString subscriptionErrorName(SubscriptionError error) {
    switch (error) {
    case SubscriptionError::notFound:
        return QStringLiteral("notFound");
    case SubscriptionError::expired:
        return QStringLiteral("expired");
    case SubscriptionError::deviceLimit:
        return QStringLiteral("deviceLimit");
    case SubscriptionError::network:
        return QStringLiteral("network");
    case SubscriptionError::server:
        return QStringLiteral("server");
    case SubscriptionError::noEndpoint:
        return QStringLiteral("noEndpoint");
    }
    return QStringLiteral("unknown");
}

QString subscriptionErrorText(SubscriptionError error) {
    return QStringLiteral("SubscriptionError.") + subscriptionErrorName(error);
}

SubscriptionException::SubscriptionException(SubscriptionError error)
    : error_(error), what_(subscriptionErrorText(error).toStdString()) {}

// ---------------------------------------------------------------------------------------------
// Fetch

namespace {

// The body's text by the charset the content type names. Without a charset, JSON is UTF-8 and
// everything else (also an unknown charset) ISO-8859-1.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.first(equals).trimmed().toLower() != "charset")
            continue;
        charset = parameter.sliced(equals + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.sliced(1, charset.size() - 2);
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
        return QString::fromLatin1(body);
    }
    if (mime == "application/json")
        return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}

} // namespace

SubscriptionClient::SubscriptionClient(QNetworkAccessManager* network, DeviceInfo device,
                                       Clock& clock, std::chrono::milliseconds limit)
    : network_(network), device_(std::move(device)), clock_(clock), limit_(limit) {}

QCoro::Task<SubscriptionInfo> SubscriptionClient::fetch(QString keyCode) const {
    QNetworkRequest request(subscriptionUri(keyCode));
    for (const auto& [name, value] : device_.headers())
        request.setRawHeader(name, value);
    // A redirect is an answer of its own (`server`), never followed: the key must not travel on.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    ReplyPtr reply(network_->get(request));

    const CappedBody answer = co_await readCappedBody(reply.get(), kMaxBodyBytes, limit_);
    if (answer.outcome == BodyOutcome::timedOut)
        throw SubscriptionException(SubscriptionError::network);
    if (answer.outcome == BodyOutcome::tooLarge)
        throw SubscriptionException(SubscriptionError::server);
    // The status decides once one arrived: Qt reports statuses such as 400, 407 or 418 as
    // errors of their own, which are the service's answers, not transport failures.
    const int status = replyStatus(reply.get());
    if (status == 0 || isCutOffAnswer(reply.get()))
        throw SubscriptionException(SubscriptionError::network);
    if (status == 403 || status == 404)
        throw SubscriptionException(SubscriptionError::notFound);
    if (status != 200)
        throw SubscriptionException(SubscriptionError::server);

    if (reply->rawHeader("x-hwid-limit") == "true")
        throw SubscriptionException(SubscriptionError::deviceLimit);

    const UserInfo userInfo =
        parseUserInfo(QString::fromLatin1(reply->rawHeader("subscription-userinfo")));
    if (userInfo.expire && *userInfo.expire < clock_.now().toUTC())
        throw SubscriptionException(SubscriptionError::expired);

    SubscriptionInfo info;
    info.endpoints = parseEndpoints(decodeBody(answer.bytes, reply->rawHeader("content-type")));
    if (info.endpoints.empty())
        throw SubscriptionException(SubscriptionError::noEndpoint);
    info.expireAt = userInfo.expire;
    info.used = userInfo.used;
    info.total = userInfo.total;
    if (reply->hasRawHeader("routing"))
        info.routing = QString::fromUtf8(reply->rawHeader("routing"));
    info.trial = reply->rawHeader("x-kestra-trial") == "1";
    co_return info;
}

// ---------------------------------------------------------------------------------------------
// DNS

bool isDottedIpv4(const QString& host) {
    // ^\d+\.\d+\.\d+\.\d+$ with every number at most 255, without a regular expression: this
    // runs for every endpoint.
    int groups = 0;
    int digits = 0;
    int value = 0;
    for (const QChar c : host) {
        if (c >= u'0' && c <= u'9') {
            ++digits;
            value = std::min(value * 10 + (c.unicode() - '0'), 256);
            if (value > 255)
                return false;
        } else if (c == u'.') {
            if (digits == 0)
                return false;
            ++groups;
            digits = 0;
            value = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

std::optional<QString> firstIpv4Address(const QList<QHostAddress>& addresses) {
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    return std::nullopt;
}

namespace {

// Carries one QHostInfo answer to the awaiting coroutine as a signal.
class LookupWaiter : public QObject {
    Q_OBJECT
public:
    QHostInfo info;
Q_SIGNALS:
    void answered();
};

} // namespace

QCoro::Task<std::optional<QString>> lookupIpv4(QString host, std::chrono::milliseconds limit) {
    auto waiter = std::make_unique<LookupWaiter>();
    LookupWaiter* target = waiter.get();
    bool answered = false;
    const int id = QHostInfo::lookupHost(host, target, [target, &answered](const QHostInfo& info) {
        target->info = info;
        answered = true;
        Q_EMIT target->answered();
    });
    if (!answered)
        co_await qCoro(target, &LookupWaiter::answered, limit);
    if (!answered) {
        QHostInfo::abortHostLookup(id);
        co_return std::nullopt;
    }
    if (target->info.error() != QHostInfo::NoError)
        co_return std::nullopt;
    co_return firstIpv4Address(target->info.addresses());
}

QCoro::Task<std::vector<VlessEndpoint>> resolveEndpoints(std::vector<VlessEndpoint> endpoints,
                                                         HostLookup lookup,
                                                         std::chrono::milliseconds limit) {
    QHash<QString, std::optional<QString>> resolved;
    for (VlessEndpoint& endpoint : endpoints) {
        if (isDottedIpv4(endpoint.host))
            continue;
        auto known = resolved.constFind(endpoint.host);
        if (known == resolved.cend()) {
            std::optional<QString> address;
            try {
                address = co_await lookup(endpoint.host, limit);
            } catch (const std::exception&) {
                address.reset(); // a failed lookup leaves the name in place
            }
            known = resolved.insert(endpoint.host, address);
        }
        if (known.value())
            endpoint.host = *known.value();
    }
    co_return endpoints;
}

#include "subscription.moc"
