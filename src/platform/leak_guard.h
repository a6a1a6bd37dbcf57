#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Puts the leak policy (core/leak_policy.h) into effect for the program: the elevated
// program's own filters on Windows, the privileged helper's nftables table on Linux. The
// controller installs it when the user connects and removes it only when the user
// disconnects or quits; core crashes, the back-off and network changes leave it in place.
class LeakGuard {
public:
    virtual ~LeakGuard() = default;
    // Installs the policy, or replaces it (a changed LAN choice) without a gap. None on
    // success, else the reason for the log.
    virtual QCoro::Task<std::optional<QString>> protect(bool allowLan) = 0;
    // Removes the policy; nothing when none is installed.
    virtual QCoro::Task<> unprotect() = 0;
    // A core has started and created its adapter anew.
    virtual QCoro::Task<> coreStarted() { co_return; }
};

// The guard of this system for a core at `coreExecutable`, or none where leak protection is
// not available (Linux without the privileged helper).
std::unique_ptr<LeakGuard> makeLeakGuard(const QString& coreExecutable);
