/*
 * Adapts LinuxLeakFirewall to the LeakProtection interface by forwarding each call with the core's
 * uid filled in. unprotect reports no error once the firewall call returns.
 */
#include "helper/firewall_leak_protection.h"

FirewallLeakProtection::FirewallLeakProtection(QString runDir, std::uint32_t coreUid)
    : firewall_(std::move(runDir)), coreUid_(coreUid) {}

// The policy is built afresh on every call from the stored core uid and the caller's LAN choice.
QCoro::Task<std::optional<QString>> FirewallLeakProtection::protect(bool allowLan) {
    LeakPolicy policy;
    policy.coreUid = coreUid_;
    policy.allowLan = allowLan;
    co_return co_await firewall_.protect(policy);
}

QCoro::Task<std::optional<QString>> FirewallLeakProtection::unprotect() {
    co_await firewall_.unprotect();
    co_return std::nullopt;
}

QCoro::Task<> FirewallLeakProtection::removeLeftovers() {
    co_await firewall_.recover(coreUid_);
}

QCoro::Task<> FirewallLeakProtection::coreStarted() {
    // The core made its adapter anew: resolved is pointed at it again.
    if (firewall_.isProtected())
        co_await firewall_.adapterUp();
}
