// The Linux side of the host process: a lock file in the data folder stands for the running
// instance; activation and output need nothing special here.
#include "platform/single_instance.h"

#include <QDir>
#include <QLockFile>
#include <QString>

namespace {

class LockFileClaim final : public InstanceClaim {
public:
    explicit LockFileClaim(const QString& path) : lock_(path) { lock_.setStaleLockTime(0); }
    bool tryClaim() {
        // QLockFile removes a lock whose process has died (a crashed earlier run).
        return lock_.tryLock(0);
    }
    QLockFile::LockError error() const { return lock_.error(); }

private:
    QLockFile lock_;
};

} // namespace

std::unique_ptr<InstanceClaim> claimSingleInstance(const std::filesystem::path& dataFolder) {
    const QString folder = QString::fromStdString(dataFolder.string());
    QDir().mkpath(folder);
    auto claim =
        std::make_unique<LockFileClaim>(QDir(folder).filePath(QStringLiteral("lumivor.lock")));
    if (claim->tryClaim())
        return claim;
    if (claim->error() == QLockFile::LockFailedError)
        return nullptr;
    // The folder is not writable: one instance cannot be enforced, the start goes on.
    return std::make_unique<InstanceClaim>();
}

bool bringRunningWindowForward() {
    return false; // the running instance raises its own window on "activate"
}

void allowAnyProcessToTakeForeground() {}

bool attachParentConsole() {
    return true; // a Linux program keeps the terminal it was started from
}

void followSystemTitleBarTheme(void*) {}
