#include "core/app_api.h"

#include "core/outside_json.h"
#include "core/reply_wait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <cmath>
#include <limits>

using nlohmann::json;

const QString AppApiError::kNoInternet = QStringLiteral("Нет интернета");
const QString AppApiError::kNoAnswer = QStringLiteral("Сервер не отвечает, попробуйте ещё раз");
const QString AppApiError::kUnavailable = QStringLiteral("Сервер недоступен, попробуйте позже");
const QString AppApiError::kPaymentFailed = QStringLiteral("Не удалось создать платёж");

AppApiError::AppApiError(QString text) : message(std::move(text)), utf8_(message.toStdString()) {}

namespace {

QString toQString(const json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// A non-empty text member, or none.
std::optional<QString> nonEmptyText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    QString text = toQString(*it);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// An integer member that fits an int, or none. 5.0 is not an integer.
std::optional<qint64> integerMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<int> intMember(const json& object, const char* key) {
    const auto value = integerMember(object, key);
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

// A list member: absent reads as empty, any other shape is a broken answer.
const json& listMember(const json& object, const char* key) {
    static const json empty = json::array();
    const auto it = object.find(key);
    if (it == object.end())
        return empty;
    if (!it->is_array())
        throw AppApiError(AppApiError::kUnavailable);
    return *it;
}

} // namespace

bool AppMessage::hasButton() const {
    if (!button)
        return false;
    return action == QStringLiteral("renew") || (action == QStringLiteral("url") && url);
}

QString Tariff::title() const {
    switch (days) {
    case 30:
        return QStringLiteral("1 месяц");
    case 90:
        return QStringLiteral("3 месяца");
    case 180:
        return QStringLiteral("6 месяцев");
    case 360:
    case 365:
        return QStringLiteral("1 год");
    case 720:
    case 730:
        return QStringLiteral("2 года");
    default:
        return QString::number(days) + QStringLiteral(" дней");
    }
}

std::optional<qint64> Tariff::perMonth() const {
    if (days <= 31)
        return std::nullopt;
    // std::round rounds halves away from zero.
    return static_cast<qint64>(
        std::round(static_cast<double>(priceKopeks) / 100.0 / (static_cast<double>(days) / 30.0)));
}

namespace appapi {

std::optional<json> parseAnswerObject(const QByteArray& body) {
    // The parser rejects malformed UTF-8 and too deep nesting as well as malformed JSON.
    auto parsed = parseOutsideJson(std::string_view(body.constData(), body.size()));
    if (!parsed.ok() || !parsed.value.is_object())
        return std::nullopt;
    return std::move(parsed.value);
}

std::optional<AppMessage> parseMessage(const json& value) {
    if (!value.is_object())
        return std::nullopt;
    AppMessage message;
    auto id = nonEmptyText(value, "id");
    auto title = nonEmptyText(value, "title");
    if (!id || !title)
        return std::nullopt;
    message.id = *id;
    message.title = *title;
    if (const auto it = value.find("text"); it != value.end() && it->is_string())
        message.text = toQString(*it);
    message.button = nonEmptyText(value, "button");
    if (const auto it = value.find("action"); it != value.end() && it->is_string())
        message.action = toQString(*it);
    message.days = intMember(value, "days");
    if (const auto it = value.find("url"); it != value.end() && it->is_string()) {
        const QUrl url(toQString(*it), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty())
            message.url = url;
    }
    return message;
}

std::vector<AppMessage> readMessages(const json& answer) {
    std::vector<AppMessage> result;
    for (const json& element : listMember(answer, "messages")) {
        if (auto message = parseMessage(element))
            result.push_back(std::move(*message));
    }
    return result;
}

LoginResult readLogin(const json& answer) {
    auto key = nonEmptyText(answer, "key");
    if (!key)
        throw AppApiError(AppApiError::kUnavailable);
    const auto freeDay = answer.find("free_day");
    return LoginResult{freeDay != answer.end() && freeDay->is_boolean() && freeDay->get<bool>(),
                       *key};
}

std::optional<QString> readAccountEmail(const json& answer) {
    const auto found = answer.find("found");
    if (found == answer.end() || !found->is_boolean() || !found->get<bool>())
        return std::nullopt;
    return nonEmptyText(answer, "email");
}

QUrl readPaymentUrl(const json& answer) {
    QString text;
    if (const auto it = answer.find("payment_url"); it != answer.end())
        text = it->is_string() ? toQString(*it) : QString::fromStdString(it->dump());
    const QUrl url(text, QUrl::StrictMode);
    // The address is opened in the browser: only web pages, never another protocol handler.
    const bool web =
        url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http");
    if (!url.isValid() || !web || url.host().isEmpty())
        throw AppApiError(AppApiError::kPaymentFailed);
    return url;
}

std::vector<Tariff> readTariffs(const json& answer) {
    std::vector<Tariff> result;
    for (const json& tariff : listMember(answer, "tariffs")) {
        if (!tariff.is_object())
            throw AppApiError(AppApiError::kUnavailable);
        for (const json& period : listMember(tariff, "periods")) {
            if (!period.is_object())
                throw AppApiError(AppApiError::kUnavailable);
            const auto days = intMember(period, "days");
            const auto price = integerMember(period, "price_kopeks");
            if (days && price)
                result.push_back(Tariff{*days, *price});
        }
    }
    if (result.empty())
        throw AppApiError(AppApiError::kUnavailable);
    std::stable_sort(result.begin(), result.end(),
                     [](const Tariff& a, const Tariff& b) { return a.days < b.days; });
    return result;
}

} // namespace appapi

AppApi::AppApi(QNetworkAccessManager* network, DeviceInfo device, QUrl endpoint,
               std::chrono::milliseconds getLimit, std::chrono::milliseconds postLimit)
    : network_(network), device_(std::move(device)), endpoint_(std::move(endpoint)),
      getLimit_(getLimit), postLimit_(postLimit) {}

QUrl AppApi::operationUrl(const QString& action, const QString& key) const {
    QByteArray query = "a=" + QUrl::toPercentEncoding(action);
    if (!key.isNull())
        query += "&k=" + QUrl::toPercentEncoding(key);
    QUrl url = endpoint_;
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QCoro::Task<json> AppApi::get(QString action, QString key) {
    QNetworkRequest request(operationUrl(action, key));
    for (const auto& [name, value] : device_.headers())
        request.setRawHeader(name, value);
    ReplyPtr reply(network_->get(request));
    const CappedBody answer =
        co_await readCappedBody(reply.get(), AppApi::kMaxAnswerBytes, getLimit_);
    if (answer.outcome == BodyOutcome::tooLarge)
        throw AppApiError(AppApiError::kUnavailable);
    const int status = answer.outcome == BodyOutcome::complete ? replyStatus(reply.get()) : 0;
    // Whatever kept a whole answer from arriving, a timeout or a body cut off included, reads
    // as no internet.
    if (status == 0 || isCutOffAnswer(reply.get()))
        throw AppApiError(AppApiError::kNoInternet);
    if (status != 200)
        throw AppApiError(AppApiError::kUnavailable);
    auto parsed = parseOutsideJson(std::string_view(answer.bytes.constData(), answer.bytes.size()));
    if (!parsed.ok())
        throw AppApiError(AppApiError::kUnavailable);
    co_return parsed.value.is_object() ? std::move(parsed.value) : json::object();
}

QCoro::Task<json> AppApi::post(QString action, nlohmann::ordered_json body) {
    QNetworkRequest request(operationUrl(action, QString()));
    for (const auto& [name, value] : device_.headers())
        request.setRawHeader(name, value);
    request.setRawHeader("content-type", "application/json");
    ReplyPtr reply(network_->post(request, QByteArray::fromStdString(body.dump())));
    const CappedBody received =
        co_await readCappedBody(reply.get(), AppApi::kMaxAnswerBytes, postLimit_);
    if (received.outcome == BodyOutcome::timedOut)
        throw AppApiError(AppApiError::kNoAnswer);
    if (received.outcome == BodyOutcome::tooLarge)
        throw AppApiError(AppApiError::kUnavailable);
    const int status = replyStatus(reply.get());
    // A 200 whose body was cut off is not a success: the operation may not have happened.
    if (status == 0 || isCutOffAnswer(reply.get()))
        throw AppApiError(AppApiError::kNoInternet);
    const auto answer = appapi::parseAnswerObject(received.bytes);
    if (status == 200)
        co_return answer.value_or(json::object());
    if (answer) {
        if (auto detail = nonEmptyText(*answer, "detail"))
            throw AppApiError(*detail);
    }
    throw AppApiError(AppApiError::kUnavailable);
}

QCoro::Task<std::vector<AppMessage>> AppApi::messages(QString key) {
    try {
        const json answer = co_await get(QStringLiteral("app_msg"), key);
        co_return appapi::readMessages(answer);
    } catch (const AppApiError&) {
        co_return std::vector<AppMessage>{};
    }
}

QCoro::Task<> AppApi::sendCode(QString email) {
    nlohmann::ordered_json body;
    body["email"] = email.trimmed().toStdString();
    co_await post(QStringLiteral("app_code"), body);
}

QCoro::Task<LoginResult> AppApi::login(QString email, QString code) {
    nlohmann::ordered_json body;
    body["email"] = email.trimmed().toStdString();
    body["code"] = code.trimmed().toStdString();
    const json answer = co_await post(QStringLiteral("app_login"), body);
    co_return appapi::readLogin(answer);
}

QCoro::Task<LoginResult> AppApi::trial() {
    const json answer =
        co_await post(QStringLiteral("app_trial"), nlohmann::ordered_json::object());
    co_return appapi::readLogin(answer);
}

QCoro::Task<std::optional<QString>> AppApi::accountEmail(QString key) {
    const json answer = co_await get(QStringLiteral("renew_info"), key);
    co_return appapi::readAccountEmail(answer);
}

QCoro::Task<QUrl> AppApi::renew(QString key, int days, bool card) {
    nlohmann::ordered_json body;
    body["k"] = key.toStdString();
    body["period_days"] = std::to_string(days);
    body["payment_method"] = "wata";
    if (card)
        body["pay"] = "card";
    const json answer = co_await post(QStringLiteral("renew"), body);
    co_return appapi::readPaymentUrl(answer);
}

QCoro::Task<std::vector<Tariff>> AppApi::tariffs() {
    const json answer = co_await get(QStringLiteral("config"), QString());
    co_return appapi::readTariffs(answer);
}
