#pragma once

#include "platform/updater.h"

#include <QByteArray>

// Windows self-update: the "windows" build of the manifest, either an installer run silently or
// a ZIP archive that a PowerShell script copies over the application folder after this
// process has ended. Drives powershell and the installer as child processes, so it builds and
// is tested everywhere.
class WindowsUpdater : public Updater {
public:
    explicit WindowsUpdater(UpdaterSetup setup);

    QCoro::Task<std::optional<UpdateInfo>> latest() override;
    QCoro::Task<> install(UpdateInfo info, std::function<void(double)> onProgress) override;

    // The copy script, written as "update.ps1" into the staging folder.
    static const QByteArray kUpdateScript;

private:
    QCoro::Task<> installIn(UpdateInfo info, QString staging,
                            std::function<void(double)> onProgress);
    QCoro::Task<> installArchive(UpdateInfo info, QString staging, QString archive);

    UpdaterSetup setup_;
};
