#include "platform/leak_guard.h"

// The Linux policy is installed by the privileged helper (LinuxLeakFirewall, run as root);
// the program reaches it through the helper's client. Without that client there is none.
std::unique_ptr<LeakGuard> makeLeakGuard(const QString&) {
    return nullptr;
}
