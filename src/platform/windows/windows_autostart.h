#pragma once

#include "platform/autostart.h"
#include "platform/windows/console_text.h"

#include <chrono>

// Start at logon through the scheduled task "FalcoraVPN", driven by schtasks and PowerShell.
// The executable's path reaches the task only through the LV_EXE environment variable.
class WindowsAutostart : public Autostart {
public:
    // `codePage`: what the tools write their text in (the console's, by default).
    WindowsAutostart(QString executablePath, AppLog& log,
                     std::chrono::milliseconds toolLimit = std::chrono::seconds(60),
                     unsigned codePage = consoleCodePage());

    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<> setEnabled(bool enabled) override;

    static const QString kRegisterScript;
    static const QString kRemoveCommand;

private:
    QString executablePath_;
    AppLog& log_;
    std::chrono::milliseconds toolLimit_;
    unsigned consoleCodePage_;
};
