#pragma once

#include "platform/updater.h"

#include <QByteArray>
#include <unistd.h>

// Linux self-update: the manifest's "linux" build, a .tar.gz of the application folder. It is
// unpacked with tar, and a shell script copies it over the application folder once this
// process has ended, then starts the new "lumivor". Without a "linux" build there is no
// update.
class LinuxUpdater : public Updater {
public:
    explicit LinuxUpdater(UpdaterSetup setup);

    QCoro::Task<std::optional<UpdateInfo>> latest() override;
    QCoro::Task<> install(UpdateInfo info, std::function<void(double)> onProgress) override;

    // The copy script, written as "update.sh" into the staging folder. Every value arrives as
    // an argument: process id, unpacked folder, application folder, log file, core name.
    static const QByteArray kUpdateScript;
    // The program was installed by the package manager (its folder is root's): it is updated
    // the same way, never by copying files.
    static bool packagedInstall(const QString& appFolder, uint user = ::geteuid());
    // What the update card says for such an installation.
    static QString packageManagerText(const QString& version);

    // Process name of the core that the script ends if it is still running.
    QString coreProcessName = QStringLiteral("lumivor-core");

private:
    QCoro::Task<> installIn(UpdateInfo info, QString staging,
                            std::function<void(double)> onProgress);

    UpdaterSetup setup_;
};
