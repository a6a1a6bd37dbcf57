#include "core/update_manifest.h"

#include "core/app_info.h"
#include "core/outside_json.h"
#include "core/reply_wait.h"
#include "core/service_settings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <algorithm>
#include <limits>

using nlohmann::json;

UpdateError::UpdateError(QString text) : message(std::move(text)), utf8_(message.toStdString()) {}

bool UpdateInfo::isInstaller() const {
    return url.path().toLower().endsWith(QStringLiteral(".exe"));
}

namespace {

// A member that must be a text or absent: none for absent or null, throws for other types.
std::optional<QString> optionalText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw UpdateError(QStringLiteral("Файл версии: поле \"%1\" не текст").arg(key));
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> textOrNone(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A version part's decimal digits without leading zeros; empty for 0 and for a part that is
// not a decimal number.
QStringView versionDigits(const QStringList& parts, int index) {
    if (index >= parts.size())
        return {};
    QStringView part(parts[index]);
    for (QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return {};
    }
    while (part.startsWith(QLatin1Char('0')))
        part = part.sliced(1);
    return part;
}

// given - running for parts that fit in 64 bits; otherwise the sign of the digit comparison.
qint64 comparePart(QStringView given, QStringView running) {
    constexpr qsizetype kExactDigits = 18;
    if (given.size() <= kExactDigits && running.size() <= kExactDigits)
        return given.toLongLong() - running.toLongLong();
    if (given.size() != running.size())
        return given.size() > running.size() ? 1 : -1;
    const int order = given.compare(running);
    return order > 0 ? 1 : (order < 0 ? -1 : 0);
}

} // namespace

std::optional<UpdateInfo> parseManifest(const json& manifest, const std::string& platform) {
    if (!manifest.is_object())
        return std::nullopt;
    const auto build = manifest.find(platform);
    if (build == manifest.end() || !build->is_object())
        return std::nullopt;
    const json& entry = *build; // "windows" and "linux" share their fields
    const auto version = textOrNone(entry, "version");
    // Every address and digest must be a text or null, whichever of them is used.
    std::optional<QString> url = optionalText(entry, "url");
    std::optional<QString> digest = optionalText(entry, "sha256");
    const std::optional<QString> setupDigest = optionalText(entry, "setup_sha256");
    if (const auto setup = textOrNone(entry, "setup_url")) {
        url = setup;
        digest = setupDigest;
    }
    if (!version || !url || !digest)
        return std::nullopt;
    const QUrl address(*url, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty())
        return std::nullopt;
    if (const auto notes = entry.find("notes");
        notes != entry.end() && !notes->is_string() && !notes->is_null())
        throw UpdateError(QStringLiteral("Файл версии: поле \"notes\" не текст"));
    return UpdateInfo{*version, address, *digest};
}

QCoro::Task<std::optional<UpdateInfo>>
fetchLatest(QNetworkAccessManager* network, std::string platform, std::chrono::milliseconds limit) {
    QNetworkRequest request(serviceSettings().page(QStringLiteral("/dl/app/latest.json")));
    request.setRawHeader("cache-control", "no-cache");
    ReplyPtr reply(network->get(request));
    const CappedBody answer = co_await readCappedBody(reply.get(), kMaxManifestBytes, limit);
    if (answer.outcome == BodyOutcome::timedOut)
        throw UpdateError(QStringLiteral("Файл версии: сервер не ответил вовремя"));
    if (answer.outcome == BodyOutcome::tooLarge)
        throw UpdateError(QStringLiteral("Файл версии: больше ") +
                          QString::number(kMaxManifestBytes) + QStringLiteral(" байт"));
    const int status = replyStatus(reply.get());
    if (status == 0 || isCutOffAnswer(reply.get()))
        throw UpdateError(QStringLiteral("Файл версии: ") + reply->errorString());
    if (status != 200)
        throw UpdateError(QStringLiteral("Файл версии: HTTP ") + QString::number(status));
    co_return readManifest(answer.bytes, platform);
}

std::optional<UpdateInfo> readManifest(const QByteArray& body, const std::string& platform) {
    const auto manifest = parseOutsideJson(std::string_view(body.constData(), body.size()));
    if (manifest.fault == JsonFault::malformed)
        throw UpdateError(QString::fromStdString(manifest.error));
    if (manifest.fault == JsonFault::tooDeep)
        throw UpdateError(
            QStringLiteral("Файл версии: JSON вложен глубже %1 уровней").arg(kMaxJsonDepth));
    if (!manifest.value.is_object())
        throw UpdateError(QStringLiteral("Файл версии не JSON-объект"));
    return parseManifest(manifest.value, platform);
}

int compareVersions(const QString& version, const QString& running) {
    static const QRegularExpression separators(QStringLiteral("[.+-]"));
    const QStringList given = version.split(separators);
    const QStringList current = running.split(separators);
    for (int i = 0; i < 3; ++i) {
        const qint64 difference = comparePart(versionDigits(given, i), versionDigits(current, i));
        if (difference != 0)
            return static_cast<int>(std::clamp<qint64>(difference, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
    }
    return 0;
}
