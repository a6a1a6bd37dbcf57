#pragma once

#include "core/update_manifest.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AppLog;
class QNetworkAccessManager;

// Time limits of an update; tests inject short ones.
struct UpdateLimits {
    std::chrono::milliseconds manifest{20000};  // the whole manifest answer
    std::chrono::milliseconds firstByte{30000}; // until the download's answer begins
    std::chrono::milliseconds idle{60000};      // without any data during the download
    std::chrono::milliseconds unpack{300000};   // unpacking an archive
};

// What an updater is given at start-up.
struct UpdaterSetup {
    QNetworkAccessManager* network = nullptr;
    QString appFolder;  // folder of the running executable
    QString tempFolder; // the system's temporary folder: staging folders on Windows
    QString dataFolder; // staging folders on Linux when $XDG_RUNTIME_DIR is not usable
    AppLog* log = nullptr;
    std::function<QCoro::Task<>()> stopCore;
    // Ends the process once the new build has taken over. Tests observe it instead of dying.
    std::function<void(int)> exitProcess = defaultExitProcess;
    UpdateLimits limits;

    static void defaultExitProcess(int code);
};

// Self-update: reads the service's manifest and installs a newer build. Operations are
// virtual so a fake can stand in for it. Failures are UpdateError.
class Updater {
public:
    virtual ~Updater() = default;
    virtual QCoro::Task<std::optional<UpdateInfo>> latest() = 0;
    // Downloads, verifies and hands over to the new build, then ends the process. Returns only
    // by failing (or when an injected exitProcess returns).
    virtual QCoro::Task<> install(UpdateInfo info, std::function<void(double)> onProgress) = 0;
};

// The updater of this operating system (defined by the platform's own source file).
std::unique_ptr<Updater> createUpdater(UpdaterSetup setup);
