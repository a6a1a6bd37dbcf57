#pragma once

#include "helper/leak_protection.h"
#include "platform/linux/linux_leak_firewall.h"

#include <cstdint>

// The helper's leak policy for real: the nftables table, the IPv6 routes and the DNS steps of
// LinuxLeakFirewall, with the core's own user let through. The intent is kept in the run
// folder, so a helper that was killed leaves the policy in place and the next one rebuilds it.
class FirewallLeakProtection final : public LeakProtection {
public:
    FirewallLeakProtection(QString runDir, std::uint32_t coreUid);

    QCoro::Task<std::optional<QString>> protect(bool allowLan) override;
    QCoro::Task<std::optional<QString>> unprotect() override;
    bool isOn() const override { return firewall_.isProtected(); }
    // Reinstalls a policy whose saved intent was "connected", else removes what is left.
    QCoro::Task<> removeLeftovers() override;
    QCoro::Task<> coreStarted() override;

    LinuxLeakFirewall& firewall() { return firewall_; }

private:
    LinuxLeakFirewall firewall_;
    std::uint32_t coreUid_;
};
