#pragma once

#include "platform/control_channel.h"

#include <QPointer>
#include <functional>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

class AppController;
struct AppState;

// The running instance's side of the command line: each command runs the same controller
// operation that the screens run and answers with an exit code and a text.
class CommandHandler {
public:
    // `activate` brings the window forward (false when the program is ending); `quit` runs
    // the same shutdown as closing it.
    CommandHandler(AppController* controller, std::function<bool()> activate,
                   std::function<void()> quit);

    QCoro::Task<ControlReply> handle(ControlRequest request);

    // The one-object form of "status --json"; keys in a fixed order.
    static nlohmann::ordered_json statusJson(const AppController& controller);
    // The readable form of "status".
    static QString statusText(const AppController& controller);

private:
    QCoro::Task<ControlReply> connectCommand();
    QCoro::Task<ControlReply> disconnectCommand();
    QCoro::Task<ControlReply> selectCommand(QString id);
    QCoro::Task<ControlReply> pingCommand();
    QCoro::Task<ControlReply> refreshCommand();

    QPointer<AppController> controller_;
    std::function<bool()> activate_;
    std::function<void()> quit_;
};
