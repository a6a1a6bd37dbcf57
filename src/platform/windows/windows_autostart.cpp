#include "platform/windows/windows_autostart.h"

#include "core/app_log.h"
#include "core/process.h"
#include "platform/windows/console_text.h"

#include <QDir>
#include <QStringDecoder>

const QString WindowsAutostart::kRegisterScript = QStringLiteral(
    "$ErrorActionPreference = 'Stop'\n"
    "$exe = $env:LV_EXE\n"
    "$user = [Security.Principal.WindowsIdentity]::GetCurrent().Name\n"
    "$action = New-ScheduledTaskAction -Execute $exe -Argument '--autostart' -WorkingDirectory "
    "(Split-Path -Parent $exe)\n"
    "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $user\n"
    "$trigger.Delay = 'PT5S'\n"
    "$principal = New-ScheduledTaskPrincipal -UserId $user -LogonType Interactive -RunLevel "
    "Highest\n"
    "$settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) "
    "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew\n"
    "Register-ScheduledTask -TaskName 'FalcoraVPN' -Action $action -Trigger $trigger -Principal "
    "$principal -Settings $settings -Force | Out-Null\n"
    "exit 0\n");

const QString WindowsAutostart::kRemoveCommand =
    QStringLiteral("Unregister-ScheduledTask -TaskName 'FalcoraVPN' -Confirm:$false -ErrorAction "
                   "SilentlyContinue; exit 0");

namespace {

// schtasks writes its XML as UTF-16 with a byte-order mark, as UTF-8, or in the console's
// code page.
QString decodeToolOutput(const QByteArray& bytes, unsigned codePage) {
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        auto decode = QStringDecoder(QStringDecoder::Utf16, QStringDecoder::Flag::Default);
        return decode(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    return decodeConsoleText(bytes, codePage);
}

QString unescapeXml(QString text) {
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

} // namespace

WindowsAutostart::WindowsAutostart(QString executablePath, AppLog& log,
                                   std::chrono::milliseconds toolLimit, unsigned codePage)
    : executablePath_(QDir::toNativeSeparators(executablePath)), log_(log), toolLimit_(toolLimit),
      consoleCodePage_(codePage) {}

QCoro::Task<bool> WindowsAutostart::isEnabled() {
    ProcessRequest query;
    query.program = QStringLiteral("schtasks");
    query.arguments = {QStringLiteral("/Query"), QStringLiteral("/TN"),
                       QStringLiteral("FalcoraVPN"), QStringLiteral("/XML")};
    query.timeout = toolLimit_;
    const ProcessResult result = co_await runProcess(query);
    if (!result.started)
        throw AutostartError(QStringLiteral("Автозапуск: не удалось запустить schtasks"));
    if (!result.succeeded())
        co_return false;
    const QString xml = unescapeXml(decodeToolOutput(result.standardOutput, consoleCodePage_));
    if (!xml.contains(executablePath_, Qt::CaseInsensitive)) {
        log_.info(QStringLiteral("Автозапуск: путь в задаче устарел, обновляю"));
        co_await setEnabled(true);
    }
    co_return true;
}

QCoro::Task<> WindowsAutostart::setEnabled(bool enabled) {
    ProcessRequest request;
    request.program = QStringLiteral("powershell");
    request.arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"),
                         QStringLiteral("Bypass"), QStringLiteral("-Command"),
                         enabled ? kRegisterScript : kRemoveCommand};
    request.environment = {{QStringLiteral("LV_EXE"), executablePath_}};
    request.timeout = toolLimit_;
    const ProcessResult result = co_await runProcess(request);
    if (!result.started)
        throw AutostartError(QStringLiteral("Автозапуск: не удалось запустить PowerShell"));
    if (result.timedOut)
        throw AutostartError(QStringLiteral("Автозапуск: PowerShell не ответил вовремя"));
    // PowerShell writes its errors in the console's code page.
    if (!result.succeeded())
        throw AutostartError(QStringLiteral("Автозапуск: ") +
                             decodeConsoleText(result.standardError, consoleCodePage_).trimmed());
}
