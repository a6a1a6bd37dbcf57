#pragma once

#include "core/device_info.h"

#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QNetworkAccessManager;

// The account API's one error type. `message` is shown to the user as it stands.
class AppApiError : public std::exception {
public:
    explicit AppApiError(QString message);
    const char* what() const noexcept override { return utf8_.c_str(); }

    QString message;

    // The fixed vocabulary; the only other text is a server's "detail".
    static const QString kNoInternet; // "Нет интернета"
    static const QString kNoAnswer; // "Сервер не отвечает, попробуйте ещё раз"
    static const QString kUnavailable; // "Сервер недоступен, попробуйте позже"
    static const QString kPaymentFailed; // "Не удалось создать платёж"

private:
    std::string utf8_;
};

// A message or banner from the service.
struct AppMessage {
    QString id;
    QString title;
    QString text;
    std::optional<QString> button;
    std::optional<QString> action; // "renew" or "url" are understood
    std::optional<int> days;       // tariff period a renewal banner preselects
    std::optional<QUrl> url;       // https only

    bool hasButton() const;
    bool operator==(const AppMessage&) const = default;
};

// One purchasable period.
struct Tariff {
    int days = 0;
    qint64 priceKopeks = 0;

    // "1 месяц", "3 месяца", ... or "<days> дней".
    QString title() const;
    // Whole roubles per 30 days; none for periods of a month or less.
    std::optional<qint64> perMonth() const;
    bool operator==(const Tariff&) const = default;
};

struct LoginResult {
    bool freeDay = false;
    QString key; // as the service sent it: a code or a link
};

// Readers of the API's answers. They take the parsed answer object and fail only with
// AppApiError; public so they can be tested and fuzzed without a network.
namespace appapi {
// The answer body as an object: none when it is not UTF-8 JSON or not an object.
std::optional<nlohmann::json> parseAnswerObject(const QByteArray& body);
std::optional<AppMessage> parseMessage(const nlohmann::json& value);
std::vector<AppMessage> readMessages(const nlohmann::json& answer);
LoginResult readLogin(const nlohmann::json& answer);
std::optional<QString> readAccountEmail(const nlohmann::json& answer);
QUrl readPaymentUrl(const nlohmann::json& answer);
std::vector<Tariff> readTariffs(const nlohmann::json& answer);
} // namespace appapi

// Client of the service's account API ("<base>/api.php?a=<operation>"). Stateless; any number
// of operations may run at once. Operations are virtual so a fake can stand in for it.
class AppApi {
public:
    // Larger answers are refused as "Сервер недоступен, попробуйте позже".
    static constexpr qint64 kMaxAnswerBytes = 1024 * 1024;

    AppApi(QNetworkAccessManager* network, DeviceInfo device, QUrl endpoint,
           std::chrono::milliseconds getLimit = std::chrono::seconds(20),
           std::chrono::milliseconds postLimit = std::chrono::seconds(25));
    virtual ~AppApi() = default;

    // Never fails: a failed request gives an empty list.
    virtual QCoro::Task<std::vector<AppMessage>> messages(QString key);
    virtual QCoro::Task<> sendCode(QString email);
    virtual QCoro::Task<LoginResult> login(QString email, QString code);
    virtual QCoro::Task<LoginResult> trial();
    virtual QCoro::Task<std::optional<QString>> accountEmail(QString key);
    // The payment page to open in the browser; always http or https.
    virtual QCoro::Task<QUrl> renew(QString key, int days, bool card);
    // Sorted by days; never empty.
    virtual QCoro::Task<std::vector<Tariff>> tariffs();

protected:
    QCoro::Task<nlohmann::json> get(QString action, QString key);
    QCoro::Task<nlohmann::json> post(QString action, nlohmann::ordered_json body);

private:
    QUrl operationUrl(const QString& action, const QString& key) const;

    QNetworkAccessManager* network_;
    DeviceInfo device_;
    QUrl endpoint_;
    std::chrono::milliseconds getLimit_;
    std::chrono::milliseconds postLimit_;
};
