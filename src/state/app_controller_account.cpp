// Account, purchases, tariffs and the service's messages.
#include "core/access_key.h"
#include "core/format.h"
#include "core/signal_wait.h"
#include "state/app_controller.h"

#include <QPointer>
#include <QRegularExpression>
#include <exception>
#include <qcoro/qcorosignal.h>

using namespace std::chrono_literals;

QString AppController::maskEmail(const QString& text) {
    return maskEmailAddress(text);
}

namespace {
bool isStorableMessageId(const QString& id) {
    return !id.contains(QLatin1Char('\n')) && !id.contains(QLatin1Char('\r'));
}
} // namespace

std::vector<Tariff> AppController::fallbackTariffs() {
    return {Tariff{30, 29000}, Tariff{90, 75000}, Tariff{360, 149000}};
}

QCoro::Task<std::optional<QString>> AppController::requestCode(QString email) {
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    if (!pattern.match(email.trimmed()).hasMatch())
        co_return QStringLiteral("Укажите корректный email");
    try {
        co_await deps_.api->sendCode(email);
    } catch (const AppApiError& e) {
        deps_.log->warn(QStringLiteral("Код входа не отправлен: ") + e.message);
        co_return e.message;
    }
    deps_.log->info(QStringLiteral("Код входа отправлен на ") + maskEmail(email));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AppController::loginWithCode(QString email, QString code) {
    static const QRegularExpression pattern(QStringLiteral("^\\d{6}$"));
    if (!pattern.match(code.trimmed()).hasMatch())
        co_return QStringLiteral("Введите 6 цифр из письма");
    LoginResult login;
    try {
        login = co_await deps_.api->login(email, code);
    } catch (const AppApiError& e) {
        deps_.log->warn(QStringLiteral("Вход по коду не прошёл: ") + e.message);
        co_return e.message;
    }
    deps_.log->info(QStringLiteral("Вход по коду: ") + maskEmail(email) +
                    (login.freeDay ? QStringLiteral(", выдан 1 день бесплатно") : QString()));
    const std::optional<QString> previous = accessKey_;
    const std::optional<QString> result =
        co_await setKey(login.key, false, email.trimmed().toLower());
    // Key codes, not texts: the same account sent as a link is no switch.
    const QString loginKey = parseAccessKey(login.key).value_or(login.key);
    accountSwitched = !result && previous && *previous != loginKey;
    co_return result;
}

QCoro::Task<std::optional<QString>> AppController::buy(int days, bool card) {
    if (!accessKey_)
        co_return QStringLiteral("Сначала войдите в аккаунт");
    if (state_.anon)
        co_return QStringLiteral("Сначала укажите почту");
    QUrl url;
    try {
        url = co_await deps_.api->renew(*accessKey_, days, card);
    } catch (const AppApiError& e) {
        co_return e.message;
    }
    // The payment exists once the service answered; a browser that cannot be opened leaves
    // its address for the screen to offer, and the renewal is watched either way.
    unopenedPayment.reset();
    try {
        co_await deps_.openUrl(url);
    } catch (const std::exception& e) {
        deps_.log->warn(QStringLiteral("Страница оплаты не открылась: ") +
                        QString::fromUtf8(e.what()));
        unopenedPayment = url;
    }
    _watchRenewal();
    co_return std::nullopt;
}

void AppController::_watchRenewal() {
    renewalChecks_ = 0;
    _cancelTimer(renewalTimer_);
    renewalTimer_ = deps_.timers->periodic(
        60s, [this] { _detach(checkRenewed(), QStringLiteral("Проверка продления")); });
}

QCoro::Task<> AppController::checkRenewed() {
    const std::optional<QDateTime> before = state_.expireAt;
    co_await refresh();
    ++renewalChecks_;
    const std::optional<QDateTime> after = state_.expireAt;
    const bool renewed = after && (!before || *after > *before);
    if (renewed || renewalChecks_ >= 30)
        _cancelTimer(renewalTimer_);
    if (renewed)
        _detach(fetchMessages(true), QStringLiteral("Сообщения"));
}

QCoro::Task<AppController::TariffsResult> AppController::loadTariffs() {
    // The answer lands in a local first: a co_await inside a braced initialiser is a known
    // miscompilation (GCC 12 freed the list twice).
    TariffsResult result;
    try {
        std::vector<Tariff> tariffs = co_await deps_.api->tariffs();
        result.tariffs = std::move(tariffs);
    } catch (const AppApiError& e) {
        result.error = e.message;
    }
    co_return TariffsResult(result); // a copy: co_return would move from the local
}

QCoro::Task<std::vector<Tariff>> AppController::quickTariffs() {
    if (tariffsCache_)
        co_return std::vector<Tariff>(*tariffsCache_); // a copy: co_return would move
    if (!tariffsPending_)
        _detach(_quickTariffsRequest(), QStringLiteral("Тарифы"));
    // A request that answered at once has settled already; otherwise every caller waits for
    // the one in flight, which settles by its answer or by its time limit.
    if (tariffsPending_) {
        // The wait also ends when the controller goes (the program's end): the fallback then.
        QPointer<AppController> self(this);
        co_await SignalWait(this, quickTariffsLimit + std::chrono::seconds(5),
                            &AppController::quickTariffsSettled);
        if (!self)
            co_return fallbackTariffs();
    }
    // A failed or timed-out request leaves no cache and gives the fallback.
    co_return tariffsCache_.value_or(fallbackTariffs());
}

QCoro::Task<> AppController::_quickTariffsRequest() {
    const int request = ++tariffsRequest_;
    tariffsPending_ = true;
    QPointer<AppController> self(this);
    tariffsLimitTimer_ = deps_.timers->singleShot(quickTariffsLimit, [self, request] {
        if (self) {
            self->tariffsLimitTimer_.reset(); // fired: nothing left to cancel
            self->_settleQuickTariffs(request, std::nullopt);
        }
    });
    std::optional<std::vector<Tariff>> kept;
    try {
        const std::vector<Tariff> all = co_await deps_.api->tariffs();
        std::vector<Tariff> picked;
        for (int days : {30, 90, 360})
            for (const Tariff& t : all)
                if (t.days == days)
                    picked.push_back(t);
        // An incomplete list is answered, and kept, as the fallback.
        kept = picked.size() == 3 ? picked : fallbackTariffs();
    } catch (const std::exception&) {
        // no cache: the next call asks again
    }
    if (self)
        _settleQuickTariffs(request, kept);
}

void AppController::_settleQuickTariffs(int request, std::optional<std::vector<Tariff>> tariffs) {
    // An answer that comes after its time limit (a newer request may be on its way) is dropped.
    if (!tariffsPending_ || request != tariffsRequest_)
        return;
    _cancelTimer(tariffsLimitTimer_);
    tariffsCache_ = std::move(tariffs);
    tariffsPending_ = false;
    Q_EMIT quickTariffsSettled();
}

QCoro::Task<> AppController::fetchMessages(bool force) {
    if (!accessKey_)
        co_return;
    if (!force && messagesFetchedAt_ && messagesFetchedAt_->secsTo(now()) < 300)
        co_return;
    messagesFetchedAt_ = now();
    const QString key = *accessKey_;
    const std::vector<AppMessage> list = co_await deps_.api->messages(key);
    if (accessKey_ != key)
        co_return;
    co_await _loadMessageMarks();
    if (accessKey_ != key)
        co_return;
    shownMessages.clear();
    for (const AppMessage& m : list) {
        // An id with a line break would write a line of its own into the marks file.
        if (!isStorableMessageId(m.id)) {
            deps_.log->warn(QStringLiteral("Сообщение с сервера пропущено: недопустимый id"));
            continue;
        }
        if (!dismissedIds_->contains(m.id))
            shownMessages.push_back(m);
    }
    std::vector<AppMessage> fresh;
    for (const AppMessage& m : shownMessages)
        if (!notifiedIds_->contains(m.id))
            fresh.push_back(m);
    if (!fresh.empty()) {
        for (const AppMessage& m : fresh)
            notifiedIds_->append(m.id);
        co_await _saveMessageMarks();
        deps_.log->info(QStringLiteral("Сообщение с сервера: ") + fresh.front().title);
        try {
            co_await deps_.notifyMessage(fresh.front());
        } catch (const std::exception& e) {
            deps_.log->warn(QStringLiteral("Уведомление не показано: ") +
                            QString::fromUtf8(e.what()));
        }
    }
    _notify();
}

QCoro::Task<> AppController::_loadMessageMarks() {
    if (notifiedIds_ && dismissedIds_)
        co_return;
    const std::optional<QString> stored = co_await deps_.messagesStore->read();
    const QString text = stored.value_or(QString());
    QStringList notified, dismissed;
    for (const QString& line : text.split('\n')) {
        if (line.startsWith(QStringLiteral("n:")))
            notified << line.mid(2);
        else if (line.startsWith(QStringLiteral("d:")))
            dismissed << line.mid(2);
    }
    // A concurrent load may have finished first; keep what it has already added to.
    if (!notifiedIds_)
        notifiedIds_ = notified;
    if (!dismissedIds_)
        dismissedIds_ = dismissed;
}

QCoro::Task<> AppController::_saveMessageMarks() {
    QStringList lines;
    for (const QString& id : *notifiedIds_)
        lines << QStringLiteral("n:") + id;
    for (const QString& id : *dismissedIds_)
        lines << QStringLiteral("d:") + id;
    if (lines.size() > 100)
        lines = lines.mid(lines.size() - 100);
    co_await deps_.messagesStore->write(lines.join('\n'));
}

QCoro::Task<> AppController::dismissMessage(QString id) {
    co_await _loadMessageMarks();
    if (isStorableMessageId(id) && !dismissedIds_->contains(id))
        dismissedIds_->append(id);
    shownMessages.erase(std::remove_if(shownMessages.begin(), shownMessages.end(),
                                       [&id](const AppMessage& m) { return m.id == id; }),
                        shownMessages.end());
    _notify();
    co_await _saveMessageMarks();
}

std::vector<AppMessage> AppController::bannerMessages() const {
    std::vector<AppMessage> result;
    for (const AppMessage& m : shownMessages)
        if (!(m.action == QStringLiteral("renew") && state_.expireAt))
            result.push_back(m);
    return result;
}
