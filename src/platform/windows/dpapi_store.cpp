#include "platform/windows/dpapi_store.h"

#include "core/process.h"

#include <QFile>

const QString DpapiStore::kProtectScript = QStringLiteral(
    "Add-Type -AssemblyName System.Security; $v = "
    "[Text.Encoding]::UTF8.GetBytes([Console]::In.ReadToEnd().Trim()); "
    "[Convert]::ToBase64String([Security.Cryptography.ProtectedData]::Protect($v, $null, "
    "'CurrentUser'))");

const QString DpapiStore::kUnprotectScript = QStringLiteral(
    "Add-Type -AssemblyName System.Security; $b = "
    "[Convert]::FromBase64String([Console]::In.ReadToEnd().Trim()); "
    "[Text.Encoding]::UTF8.GetString([Security.Cryptography.ProtectedData]::Unprotect($b, "
    "$null, 'CurrentUser'))");

namespace {

ProcessRequest powershell(const QString& script, QByteArray input,
                          std::chrono::milliseconds timeout) {
    ProcessRequest request;
    request.program = QStringLiteral("powershell");
    request.arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-Command"), script};
    request.standardInput = std::move(input);
    request.timeout = timeout;
    return request;
}

} // namespace

DpapiStore::DpapiStore(QString file, std::chrono::milliseconds powershellTimeout)
    : file_(std::move(file)), timeout_(powershellTimeout) {}

QCoro::Task<std::optional<QString>> DpapiStore::read() {
    QFile file(file_);
    if (!file.exists())
        co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(file.errorString(), file_);
    const QByteArray encrypted = file.readAll().trimmed();
    if (file.error() != QFileDevice::NoError)
        throw StoreError(file.errorString(), file_);
    file.close();

    co_return co_await unprotect(encrypted);
}

QCoro::Task<std::optional<QString>> DpapiStore::unprotect(QByteArray stored) {
    const ProcessResult result =
        co_await runProcess(powershell(kUnprotectScript, std::move(stored), timeout_));
    if (!result.started)
        throw StoreError(QStringLiteral("PowerShell could not be started"), QString());
    if (result.timedOut)
        throw StoreError(QStringLiteral("PowerShell did not finish in time"), QString());
    // A damaged file, or one written by another user, reads as if no key were stored.
    const QString key = QString::fromUtf8(result.standardOutput).trimmed();
    if (!result.succeeded() || key.isEmpty())
        co_return std::nullopt;
    co_return key;
}

QCoro::Task<> DpapiStore::write(QString key) {
    const std::optional<QByteArray> encrypted = co_await protect(key.toUtf8());
    if (!encrypted || encrypted->isEmpty())
        throw StoreError(QStringLiteral("DPAPI"), QString());
    writeFileAtomically(file_, *encrypted);
}

QCoro::Task<std::optional<QByteArray>> DpapiStore::protect(QByteArray key) {
    const ProcessResult result =
        co_await runProcess(powershell(kProtectScript, std::move(key), timeout_));
    if (!result.succeeded())
        co_return std::nullopt;
    co_return QString::fromUtf8(result.standardOutput).trimmed().toUtf8();
}

QCoro::Task<> DpapiStore::remove() {
    QFile file(file_);
    if (file.exists() && !file.remove())
        throw StoreError(file.errorString(), file_);
    co_return;
}
