#include "platform/windows/windows_updater.h"

#include "core/app_log.h"
#include "core/process.h"
#include "platform/update_download.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

const QByteArray WindowsUpdater::kUpdateScript =
    "param([int]$ProcId, [string]$Src, [string]$Dst, [string]$Log)\n"
    "\"start $(Get-Date -Format o)\" | Out-File -FilePath $Log -Encoding utf8\n"
    "Wait-Process -Id $ProcId -Timeout 60 -ErrorAction SilentlyContinue\n"
    "Get-Process lumivor-core -ErrorAction SilentlyContinue | Stop-Process -Force "
    "-ErrorAction SilentlyContinue\n"
    "Start-Sleep -Milliseconds 700\n"
    "$code = 99\n"
    "for ($i = 0; $i -lt 5; $i++) {\n"
    "  robocopy $Src $Dst /E /R:3 /W:1 /NFL /NDL /NJH /NJS /NP | Out-Null\n"
    "  $code = $LASTEXITCODE\n"
    "  if ($code -lt 8) { break }\n"
    "  Start-Sleep -Seconds 2\n"
    "}\n"
    "\"robocopy $code\" | Out-File -FilePath $Log -Append -Encoding utf8\n"
    "Start-Process -FilePath (Join-Path $Dst 'lumivor.exe')\n";

namespace {

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

WindowsUpdater::WindowsUpdater(UpdaterSetup setup) : setup_(std::move(setup)) {}

QCoro::Task<std::optional<UpdateInfo>> WindowsUpdater::latest() {
    co_return co_await fetchLatest(setup_.network, "windows", setup_.limits.manifest);
}

QCoro::Task<> WindowsUpdater::install(UpdateInfo info, std::function<void(double)> onProgress) {
    const QString staging = updatesteps::prepareStaging(setup_.tempFolder);
    try {
        co_await installIn(std::move(info), staging, std::move(onProgress));
    } catch (...) {
        updatesteps::removeStaging(staging);
        throw;
    }
}

QCoro::Task<> WindowsUpdater::installIn(UpdateInfo info, QString staging,
                                        std::function<void(double)> onProgress) {
    const bool installer = info.isInstaller();
    const QString target = QDir(staging).filePath(installer ? QStringLiteral("FalcoraVPN-Setup.exe")
                                                            : QStringLiteral("update.zip"));
    co_await updatesteps::downloadVerified(setup_, info, target, onProgress);
    if (!installer) {
        co_await installArchive(info, staging, target);
        co_return;
    }

    setup_.log->info(QStringLiteral("Обновление ") + info.version +
                     QStringLiteral(": запуск установщика"));
    co_await setup_.stopCore();
    // Only a verified file gets here; elsewhere than Windows it needs the mode bit to run.
    QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner);
    const updatesteps::HeldFile held(target, info.sha256);
    updatesteps::startDetached(
        native(target),
        {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
         QStringLiteral("/NORESTART"), QStringLiteral("/UPDATE"),
         QStringLiteral("/DIR=") + native(setup_.appFolder),
         QStringLiteral("/LOG=") + native(QDir(staging).filePath(QStringLiteral("setup.log")))},
        staging);
    setup_.exitProcess(0);
}

QCoro::Task<> WindowsUpdater::installArchive(UpdateInfo info, QString staging, QString archive) {
    const QString unpackFolder = QDir(staging).filePath(QStringLiteral("new"));
    ProcessRequest expand;
    expand.program = QStringLiteral("powershell");
    expand.arguments = {
        QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
        QStringLiteral(
            "Expand-Archive -LiteralPath $env:LV_ZIP -DestinationPath $env:LV_DIR -Force")};
    expand.environment = {{QStringLiteral("LV_ZIP"), native(archive)},
                          {QStringLiteral("LV_DIR"), native(unpackFolder)}};
    expand.timeout = setup_.limits.unpack;
    co_await updatesteps::unpack(expand, unpackFolder, QStringLiteral("lumivor.exe"));

    const QString scriptPath = QDir(staging).filePath(QStringLiteral("update.ps1"));
    updatesteps::writeScript(scriptPath, kUpdateScript);

    setup_.log->info(QStringLiteral("Обновление ") + info.version +
                     QStringLiteral(": перезапуск для установки"));
    co_await setup_.stopCore();
    const updatesteps::HeldFile held(scriptPath, updatesteps::sha256Hex(kUpdateScript));
    updatesteps::startDetached(
        QStringLiteral("powershell"),
        {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
         QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"), QStringLiteral("-File"),
         native(scriptPath), QStringLiteral("-ProcId"),
         QString::number(QCoreApplication::applicationPid()), QStringLiteral("-Src"),
         native(unpackFolder), QStringLiteral("-Dst"), native(setup_.appFolder),
         QStringLiteral("-Log"), native(QDir(staging).filePath(QStringLiteral("update.log")))},
        staging);
    setup_.exitProcess(0);
}
