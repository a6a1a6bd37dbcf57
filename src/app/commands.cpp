#include "app/commands.h"

#include "app/command_line.h"
#include "core/format.h"
#include "core/signal_wait.h"
#include "state/app_controller.h"

#include <QTimer>

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

json text(const std::optional<QString>& value) {
    return value ? json(value->toStdString()) : json(nullptr);
}

// ISO 8601 with the local offset, e.g. "2026-12-16T17:05:00+03:00".
json instant(const std::optional<QDateTime>& value) {
    if (!value || !value->isValid())
        return nullptr;
    const QDateTime local = value->toLocalTime();
    const QDateTime withOffset = local.toOffsetFromUtc(local.offsetFromUtc());
    return withOffset.toString(Qt::ISODate).toStdString();
}

ControlReply done(QString output) {
    return {.exitCode = exitcode::done, .output = std::move(output), .error = {}};
}

ControlReply failed(QString error) {
    return {.exitCode = exitcode::failed, .output = {}, .error = std::move(error)};
}

QString describe(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A started core reports itself a moment after the attempt returns; this waits for that (or
// for the failure), as long as the runner waits for a core's start.
QCoro::Task<> settled(QPointer<AppController> controller) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (controller && controller->state().status == VpnStatus::connecting &&
           std::chrono::steady_clock::now() < deadline)
        co_await SignalWait(controller.data(), 1s, &AppController::changed);
}

// The outcome of a connection attempt, as the command line reports it.
ControlReply connectionOutcome(const AppController& controller) {
    const AppState& state = controller.state();
    const QString label = statusWords(state.status);
    if (state.status == VpnStatus::connected)
        return done(label);
    return failed(state.error ? label + QStringLiteral(": ") + *state.error : label);
}

} // namespace

CommandHandler::CommandHandler(AppController* controller, std::function<bool()> activate,
                               std::function<void()> quit)
    : controller_(controller), activate_(std::move(activate)), quit_(std::move(quit)) {}

json CommandHandler::statusJson(const AppController& controller) {
    const AppState& s = controller.state();
    const auto selected = s.selected();
    json servers = json::array();
    for (const ServerChoice& choice : s.servers) {
        json endpoints = json::array();
        for (const VlessEndpoint& e : choice.endpoints)
            endpoints.push_back(e.identity().toStdString());
        json entry;
        entry["id"] = choice.id.toStdString();
        entry["title"] = choice.title.toStdString();
        entry["flag"] = choice.flag.toStdString();
        entry["isAuto"] = choice.isAuto;
        entry["subtitle"] = choice.subtitle().toStdString();
        entry["endpoints"] = std::move(endpoints);
        entry["ping"] =
            s.pings.contains(choice.id) ? json(s.pings.value(choice.id)) : json(nullptr);
        servers.push_back(std::move(entry));
    }
    json out;
    out["status"] = statusName(s.status).toStdString();
    out["error"] = text(s.error);
    out["maskedKey"] = text(s.maskedKey);
    // Masked as in the configuration summary: what the command line prints ends up in
    // terminals, scripts and support mails.
    out["email"] = text(s.email ? std::optional(AppController::maskEmail(*s.email)) : std::nullopt);
    out["anon"] = s.anon;
    out["trial"] = s.trial;
    out["trialStarting"] = s.trialStarting;
    out["expireAt"] = instant(s.expireAt);
    out["connectedAt"] = instant(s.connectedAt);
    out["used"] = s.used;
    out["total"] = s.total;
    out["rx"] = s.rx;
    out["tx"] = s.tx;
    out["selectedId"] = text(s.selectedId);
    out["selected"] = selected ? json(selected->id.toStdString()) : json(nullptr);
    out["pinging"] = s.pinging;
    out["servers"] = std::move(servers);
    out["version"] = AppController::version;
    out["protection"] = protectionName(controller.protection()).toStdString();
    out["allowLan"] = controller.allowLan;
    return out;
}

QString CommandHandler::statusText(const AppController& controller) {
    const AppState& s = controller.state();
    QStringList lines;
    lines << QStringLiteral("Состояние: ") + statusWords(s.status);
    if (s.maskedKey)
        lines << QStringLiteral("Ключ: ") + *s.maskedKey;
    if (s.email)
        lines << QStringLiteral("Почта: ") + AppController::maskEmail(*s.email);
    if (s.expireAt)
        lines << QStringLiteral("Подписка до: ") + ruDateTime(*s.expireAt, controller.now());
    if (const auto chosen = s.selected())
        lines << QStringLiteral("Сервер: ") + chosen->title + QStringLiteral(" (") + chosen->id +
                     QStringLiteral(")");
    if (s.status == VpnStatus::connected) {
        const auto amount = [](qint64 bytes) {
            const TrafficAmount a = fmt(bytes);
            return a.number + ' ' + a.unit;
        };
        lines << QStringLiteral("Трафик: получено ") + amount(s.rx) +
                     QStringLiteral(", передано ") + amount(s.tx);
    }
    if (controller.protection() == Protection::blocking)
        lines << QStringLiteral("Интернет заблокирован до подключения VPN");
    if (s.error)
        lines << QStringLiteral("Ошибка: ") + *s.error;
    return lines.join('\n');
}

QCoro::Task<ControlReply> CommandHandler::handle(ControlRequest request) {
    if (request.command == QStringLiteral("activate")) {
        // A second start during the shutdown learns it, so it can start once this one is gone.
        if (!activate_())
            co_return failed(QStringLiteral("Q-VPN завершает работу"));
        co_return done({});
    }
    if (const QString problem = usageProblem(request); !problem.isEmpty())
        co_return ControlReply{.exitCode = exitcode::usage, .output = {}, .error = problem};
    if (!controller_)
        co_return failed(QStringLiteral("Q-VPN завершает работу"));
    const QString& command = request.command;
    try {
        if (command == QStringLiteral("status")) {
            if (request.arguments.contains(QStringLiteral("--json")))
                co_return done(QString::fromStdString(statusJson(*controller_).dump()));
            co_return done(statusText(*controller_));
        }
        if (command == QStringLiteral("quit")) {
            // Answered first: the shutdown (queued by `quit_`) ends this process.
            quit_();
            co_return done(QStringLiteral("Q-VPN закрывается"));
        }
        if (command == QStringLiteral("connect"))
            co_return co_await connectCommand();
        if (command == QStringLiteral("disconnect"))
            co_return co_await disconnectCommand();
        if (command == QStringLiteral("select"))
            co_return co_await selectCommand(request.arguments.value(0).trimmed());
        if (command == QStringLiteral("ping"))
            co_return co_await pingCommand();
        if (command == QStringLiteral("refresh"))
            co_return co_await refreshCommand();
        if (command == QStringLiteral("allow-lan")) {
            const bool on = request.arguments.value(0) == QStringLiteral("on");
            co_await controller_->setAllowLan(on);
            co_return done(on ? QStringLiteral("Локальная сеть разрешена")
                              : QStringLiteral("Локальная сеть запрещена"));
        }
    } catch (const std::exception& e) {
        co_return failed(describe(e));
    }
    co_return ControlReply{.exitCode = exitcode::usage, .output = {}, .error = usageText()};
}

QCoro::Task<ControlReply> CommandHandler::connectCommand() {
    QPointer<AppController> controller = controller_;
    if (controller->wantConnected())
        co_return done(QStringLiteral("VPN уже включён: ") +
                       statusWords(controller->state().status));
    const VpnStatus status = controller->state().status;
    if (status == VpnStatus::noKey || status == VpnStatus::expired)
        co_return connectionOutcome(*controller); // the power button is refused too
    co_await controller->toggle();
    co_await settled(controller);
    if (!controller)
        co_return failed(QStringLiteral("Q-VPN завершает работу"));
    co_return connectionOutcome(*controller);
}

QCoro::Task<ControlReply> CommandHandler::disconnectCommand() {
    QPointer<AppController> controller = controller_;
    if (!controller->wantConnected())
        co_return done(QStringLiteral("VPN уже выключен: ") +
                       statusWords(controller->state().status));
    co_await controller->toggle();
    if (!controller)
        co_return failed(QStringLiteral("Q-VPN завершает работу"));
    co_return done(statusWords(controller->state().status));
}

QCoro::Task<ControlReply> CommandHandler::selectCommand(QString id) {
    QPointer<AppController> controller = controller_;
    const auto& servers = controller->state().servers;
    const auto entry = std::find_if(servers.begin(), servers.end(),
                                    [&](const ServerChoice& c) { return c.id == id; });
    if (entry == servers.end())
        co_return failed(QStringLiteral("Нет сервера с id ") + id);
    const QString title = entry->title;
    co_await controller->select(id);
    if (!controller)
        co_return failed(QStringLiteral("Q-VPN завершает работу"));
    if (controller->wantConnected()) {
        co_await settled(controller);
        if (!controller)
            co_return failed(QStringLiteral("Q-VPN завершает работу"));
        co_return connectionOutcome(*controller);
    }
    co_return done(QStringLiteral("Выбран сервер: ") + title);
}

QCoro::Task<ControlReply> CommandHandler::pingCommand() {
    QPointer<AppController> controller = controller_;
    if (controller->state().servers.empty())
        co_return failed(QStringLiteral("Список серверов пуст"));
    if (controller->state().pinging) {
        // A test started from the window is running: its figures are the answer.
        const auto deadline =
            std::chrono::steady_clock::now() + replyWaitFor(QStringLiteral("ping"));
        while (controller && controller->state().pinging &&
               std::chrono::steady_clock::now() < deadline)
            co_await SignalWait(controller.data(), 1s, &AppController::changed);
    } else {
        co_await controller->pingAll();
    }
    if (!controller)
        co_return failed(QStringLiteral("Q-VPN завершает работу"));
    const AppState& s = controller->state();
    QStringList lines;
    for (const ServerChoice& choice : s.servers) {
        const int ping = s.pings.value(choice.id, -1);
        const QString figure = !s.pings.contains(choice.id) ? QStringLiteral("не измерен")
                               : ping < 0                   ? QStringLiteral("нет ответа")
                                          : QString::number(ping) + QStringLiteral(" мс");
        lines << choice.id + QStringLiteral("  ") + choice.title + QStringLiteral("  ") + figure;
    }
    co_return done(lines.join('\n'));
}

QCoro::Task<ControlReply> CommandHandler::refreshCommand() {
    QPointer<AppController> controller = controller_;
    if (!controller->accessKey())
        co_return failed(statusWords(controller->state().status));
    co_await controller->refresh();
    if (!controller)
        co_return failed(QStringLiteral("Q-VPN завершает работу"));
    if (const auto& error = controller->state().error)
        co_return failed(*error);
    co_return done(QStringLiteral("Подписка обновлена: ") +
                   statusWords(controller->state().status));
}
