#include "state/app_state.h"

QString protectionName(Protection protection) {
    switch (protection) {
    case Protection::off:
        return QStringLiteral("off");
    case Protection::on:
        return QStringLiteral("on");
    case Protection::blocking:
        return QStringLiteral("blocking");
    }
    return {};
}

QString statusName(VpnStatus status) {
    switch (status) {
    case VpnStatus::noKey:
        return QStringLiteral("noKey");
    case VpnStatus::off:
        return QStringLiteral("off");
    case VpnStatus::connecting:
        return QStringLiteral("connecting");
    case VpnStatus::connected:
        return QStringLiteral("connected");
    case VpnStatus::noServer:
        return QStringLiteral("noServer");
    case VpnStatus::expired:
        return QStringLiteral("expired");
    }
    return {};
}

QString statusWords(VpnStatus status) {
    switch (status) {
    case VpnStatus::noKey:
        return QStringLiteral("НЕТ КЛЮЧА");
    case VpnStatus::off:
        return QStringLiteral("ОТКЛЮЧЁН");
    case VpnStatus::connecting:
        return QStringLiteral("ПОДКЛЮЧЕНИЕ…");
    case VpnStatus::connected:
        return QStringLiteral("ПОДКЛЮЧЁН");
    case VpnStatus::noServer:
        return QStringLiteral("НЕТ СВЯЗИ С СЕРВЕРОМ");
    case VpnStatus::expired:
        return QStringLiteral("ПОДПИСКА ИСТЕКЛА");
    }
    return {};
}

AppState AppState::copyWith(const StatePatch& p) const {
    AppState next = *this;
    auto take = [](auto& field, const auto& value) {
        if (value)
            field = *value;
    };
    take(next.status, p.status);
    if (p.email)
        next.email = *p.email;
    if (p.expireAt)
        next.expireAt = *p.expireAt;
    take(next.used, p.used);
    take(next.total, p.total);
    if (p.error)
        next.error = *p.error;
    take(next.renewSoon, p.renewSoon);
    take(next.trial, p.trial);
    take(next.servers, p.servers);
    if (p.selectedId)
        next.selectedId = *p.selectedId;
    if (p.connectedAt)
        next.connectedAt = *p.connectedAt;
    take(next.pings, p.pings);
    take(next.pinging, p.pinging);
    take(next.rx, p.rx);
    take(next.tx, p.tx);
    take(next.trialStarting, p.trialStarting);
    if (p.clearError)
        next.error.reset();
    if (p.clearConnectedAt)
        next.connectedAt.reset();
    return next;
}

std::optional<ServerChoice> AppState::selected() const {
    return resolveChoice(servers, selectedId.value_or(QString()));
}
