// Updates, start at logon and the configuration summary for support.
#include "platform/autostart.h"
#include "platform/core_runner.h"
#include "platform/updater.h"
#include "state/app_controller.h"

QCoro::Task<> AppController::checkUpdate(bool automatic) {
    if (updatePhase == UpdatePhase::checking || updatePhase == UpdatePhase::downloading)
        co_return;
    updatePhase = UpdatePhase::checking;
    updateError.reset();
    _notify();
    try {
        const std::optional<UpdateInfo> latest = co_await deps_.updater->latest();
        if (latest && compareVersions(latest->version, QString::fromLatin1(version)) > 0) {
            updateInfo = latest;
            updatePhase = UpdatePhase::available;
            deps_.log->info(QStringLiteral("Доступна версия ") + latest->version);
        } else {
            updatePhase = UpdatePhase::upToDate;
            if (!automatic)
                deps_.log->info(QStringLiteral("Обновлений нет (последняя ") +
                                (latest ? latest->version : QStringLiteral("—")) +
                                QStringLiteral(")"));
        }
    } catch (const std::exception& e) {
        updatePhase = UpdatePhase::error;
        updateError = QStringLiteral("Не удалось проверить обновления");
        deps_.log->warn(QStringLiteral("Проверка обновлений: ") + QString::fromUtf8(e.what()));
    }
    _notify();
    // Never while the tunnel is wanted: connected, coming up, or waiting for its next retry.
    if (automatic && updatePhase == UpdatePhase::available && !wantConnected_)
        co_await installUpdate();
}

QCoro::Task<> AppController::installUpdate() {
    if (!updateInfo || updatePhase == UpdatePhase::downloading)
        co_return;
    updatePhase = UpdatePhase::downloading;
    updateProgress = 0.0;
    updateError.reset();
    _notify();
    const UpdateInfo info = *updateInfo;
    // Named, not written inside the co_await: GCC 12 destroys such a lambda temporary twice.
    const QPointer<AppController> self(this);
    const std::function<void(double)> onProgress = [self](double fraction) {
        if (!self)
            return;
        self->updateProgress = fraction;
        self->_notify();
    };
    resumeAfterFailedUpdate_ = false;
    std::optional<QString> failure;
    try {
        co_await deps_.updater->install(info, onProgress);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure)
        co_return; // the installer has ended the process by now, unless a test observes it
    updatePhase = UpdatePhase::error;
    updateError = QStringLiteral("Не удалось установить обновление");
    deps_.log->error(QStringLiteral("Установка обновления ") + info.version + QStringLiteral(": ") +
                     *failure);
    _notify();
    if (!resumeAfterFailedUpdate_)
        co_return;
    // The handover failed after the tunnel was stopped for it: the mark goes, the tunnel
    // comes back (unless the user has acted meanwhile).
    resumeAfterFailedUpdate_ = false;
    if (accessKey_ && !wantConnected_ && state_.status == VpnStatus::off)
        _detach(toggle(), QStringLiteral("Подключение"));
    if (deps_.resumeStore) {
        try {
            co_await deps_.resumeStore->write(QString());
        } catch (const StoreError& e) {
            deps_.log->warn(QStringLiteral("Отметка подключения после обновления: ") + e.message());
        }
    }
}

QCoro::Task<> AppController::stopForUpdate() {
    const bool wanted = wantConnected_;
    if (wanted && deps_.resumeStore)
        co_await deps_.resumeStore->write(QStringLiteral("1")); // the new build connects
    resumeAfterFailedUpdate_ = wanted;
    if (wanted)
        deps_.log->info(QStringLiteral("VPN выключен для установки обновления"));
    _supersedeAttempts();
    const int generation = connectGeneration_;
    co_await deps_.runner->stop();
    if (wanted && connectGeneration_ == generation)
        _set(state_.copyWith(
            {.status = VpnStatus::off, .clearError = true, .clearConnectedAt = true}));
}

QCoro::Task<> AppController::setAutoUpdate(bool on) {
    autoUpdate = on;
    co_await deps_.autoUpdateStore->write(on ? QStringLiteral("1") : QStringLiteral("0"));
    deps_.log->info(QStringLiteral("Автообновление ") +
                    (on ? QStringLiteral("включено") : QStringLiteral("выключено")));
    _notify();
    if (on)
        _detach(checkUpdate(true), QStringLiteral("Проверка обновлений"));
}

QCoro::Task<> AppController::setAutostart(bool on) {
    if (autostartBusy)
        co_return;
    autostartBusy = true;
    _notify();
    try {
        co_await deps_.autostart->setEnabled(on);
        autostartEnabled = on;
        deps_.log->info(QStringLiteral("Автозапуск ") +
                        (on ? QStringLiteral("включён") : QStringLiteral("выключен")));
    } catch (const std::exception& e) {
        deps_.log->error(_autostartMessage(e));
    }
    autostartBusy = false;
    _notify();
}

QString AppController::configSummary() const {
    const auto time = [](const std::optional<QDateTime>& t) {
        return t ? t->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                 : QStringLiteral("—");
    };
    const AppState& s = state_;
    QString server = QStringLiteral("—");
    if (const auto choice = selected()) {
        QStringList identities;
        for (const VlessEndpoint& e : choice->endpoints)
            identities << e.identity();
        server = choice->title + QStringLiteral(" (") + identities.join(QStringLiteral(", ")) +
                 QStringLiteral(")");
    }
    int single = 0;
    for (const ServerChoice& c : s.servers)
        single += c.isAuto ? 0 : 1;
    const QStringList lines{
        QStringLiteral("========= КОНФИГУРАЦИЯ ========="),
        QString(),
        QStringLiteral("[Приложение]"),
        QStringLiteral("Название: Q-VPN (") + platform() + QStringLiteral(")"),
        QStringLiteral("Версия: ") + version,
        QStringLiteral("Автообновление: ") +
            (autoUpdate ? QStringLiteral("вкл") : QStringLiteral("выкл")),
        QStringLiteral("Автозапуск: ") +
            (autostartEnabled ? QStringLiteral("вкл") : QStringLiteral("выкл")),
        QString(),
        QStringLiteral("[Аккаунт]"),
        QStringLiteral("Почта: ") + (s.email ? maskEmail(*s.email) : QStringLiteral("—")),
        QStringLiteral("Ключ: ") + s.maskedKey.value_or(QStringLiteral("нет")),
        QStringLiteral("Подписка до: ") + time(s.expireAt) +
            (s.trial ? QStringLiteral(" (тестовый период)") : QString()),
        QStringLiteral("Подписка обновлена: ") + time(lastRefresh_),
        QString(),
        QStringLiteral("[VPN]"),
        QStringLiteral("Статус: ") + statusName(s.status),
        QStringLiteral("Сервер: ") + server,
        QStringLiteral("Подключено с: ") + time(s.connectedAt),
        QStringLiteral("Ошибка: ") + s.error.value_or(QStringLiteral("—")),
        QStringLiteral("Серверов в подписке: ") + QString::number(single),
        QString(),
        QStringLiteral("================================"),
    };
    return lines.join('\n');
}
