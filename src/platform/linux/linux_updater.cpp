#include "platform/linux/linux_updater.h"

#include "core/app_log.h"
#include "core/process.h"
#include "platform/update_download.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

const QByteArray LinuxUpdater::kUpdateScript =
    "#!/bin/sh\n"
    "pid=\"$1\"\n"
    "src=\"$2\"\n"
    "dst=\"$3\"\n"
    "log=\"$4\"\n"
    "core=\"$5\"\n"
    "echo \"start $(date -Iseconds)\" > \"$log\"\n"
    "i=0\n"
    "while kill -0 \"$pid\" 2>/dev/null && [ \"$i\" -lt 600 ]; do\n"
    "  sleep 0.1\n"
    "  i=$((i + 1))\n"
    "done\n"
    "pkill -x -- \"$core\" 2>/dev/null\n"
    "sleep 0.7\n"
    "code=99\n"
    "i=0\n"
    "while [ \"$i\" -lt 5 ]; do\n"
    "  cp -R -f -p -- \"$src/.\" \"$dst/\" 2>>\"$log\"\n"
    "  code=$?\n"
    "  if [ \"$code\" -eq 0 ]; then break; fi\n"
    "  sleep 2\n"
    "  i=$((i + 1))\n"
    "done\n"
    "echo \"copy $code\" >> \"$log\"\n"
    "\"$dst/lumivor\" </dev/null >/dev/null 2>&1 &\n";

LinuxUpdater::LinuxUpdater(UpdaterSetup setup) : setup_(std::move(setup)) {}

QCoro::Task<std::optional<UpdateInfo>> LinuxUpdater::latest() {
    co_return co_await fetchLatest(setup_.network, "linux", setup_.limits.manifest);
}

namespace {

// $XDG_RUNTIME_DIR when it is a private folder of this user (as the session manager makes it),
// else the data folder; the temporary folder only when neither was given.
QString stagingParent(const UpdaterSetup& setup) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime.startsWith('/') && ::stat(runtime.constData(), &info) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0)
        return QFile::decodeName(runtime);
    return setup.dataFolder.isEmpty() ? setup.tempFolder : setup.dataFolder;
}

} // namespace

bool LinuxUpdater::packagedInstall(const QString& appFolder, uint user) {
    struct stat info {};
    const QByteArray folder = QFile::encodeName(appFolder);
    // A package puts the program into a folder of root's; this user cannot replace it there.
    return ::stat(folder.constData(), &info) == 0 && info.st_uid == 0 && user != 0;
}

QString LinuxUpdater::packageManagerText(const QString& version) {
    return QStringLiteral("Доступна версия ") + version +
           QStringLiteral(". Q-VPN установлен пакетом и обновляется менеджером пакетов "
                          "(например: sudo apt install ./lumivor_") +
           version + QStringLiteral("_amd64.deb)");
}

QCoro::Task<> LinuxUpdater::install(UpdateInfo info, std::function<void(double)> onProgress) {
    // Nothing is downloaded or written into the package's folder.
    if (packagedInstall(setup_.appFolder))
        throw UpdateError(packageManagerText(info.version));
    const QString staging = updatesteps::prepareStaging(stagingParent(setup_));
    try {
        co_await installIn(std::move(info), staging, std::move(onProgress));
    } catch (...) {
        updatesteps::removeStaging(staging);
        throw;
    }
}

QCoro::Task<> LinuxUpdater::installIn(UpdateInfo info, QString staging,
                                      std::function<void(double)> onProgress) {
    const QDir stagingDir(staging);
    const QString archive = stagingDir.filePath(QStringLiteral("update.tar.gz"));
    co_await updatesteps::downloadVerified(setup_, info, archive, onProgress);

    const QString unpackFolder = stagingDir.filePath(QStringLiteral("new"));
    if (!QDir().mkpath(unpackFolder))
        throw UpdateError(QStringLiteral("Не удалось создать папку ") + unpackFolder);
    ProcessRequest unpack;
    unpack.program = QStringLiteral("tar");
    unpack.arguments = {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), unpackFolder};
    unpack.timeout = setup_.limits.unpack;
    co_await updatesteps::unpack(unpack, unpackFolder, QStringLiteral("lumivor"));

    const QString scriptPath = stagingDir.filePath(QStringLiteral("update.sh"));
    updatesteps::writeScript(scriptPath, kUpdateScript);

    setup_.log->info(QStringLiteral("Обновление ") + info.version +
                     QStringLiteral(": перезапуск для установки"));
    co_await setup_.stopCore();
    const updatesteps::HeldFile held(scriptPath, updatesteps::sha256Hex(kUpdateScript));
    updatesteps::startDetached(QStringLiteral("sh"),
                               {scriptPath, QString::number(QCoreApplication::applicationPid()),
                                unpackFolder, setup_.appFolder,
                                stagingDir.filePath(QStringLiteral("update.log")), coreProcessName},
                               staging);
    setup_.exitProcess(0);
}
