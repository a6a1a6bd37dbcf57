#include "platform/leak_guard.h"

// The Linux policy is installed by the privileged helper (LinuxLeakFirewall, run as root) on
// its "protect"/"unprotect" requests. The program's guard is to send those over the helper's
// client once that client is part of the program; until then there is none, and the
// controller runs without leak protection (status "off").
std::unique_ptr<LeakGuard> makeLeakGuard(const QString&) {
    return nullptr;
}
