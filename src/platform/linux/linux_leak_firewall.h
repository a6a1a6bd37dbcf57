#pragma once

#include "core/leak_policy.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

// Puts the leak policy into effect on Linux (run by the privileged helper, as root):
// - the nftables table `inet lumivor`, replaced atomically by one `nft -f`;
// - `unreachable` routes for ::/1 and 8000::/1, so applications give up IPv6 at once and fall
//   back to IPv4 (left out on a host whose IPv6 is off);
// - DNS into the adapter: systemd-resolved pointed at it (routing domain "~.", default route,
//   the adapter's resolver address) where resolved manages /etc/resolv.conf; elsewhere port 53
//   is captured into the adapter by policy routing (the core's own uid excepted).
// Routes and rules carry their own protocol number, so removing them never touches anyone
// else's. The intent ("connected" and the LAN choice) is saved in the run folder: a helper that
// starts after being killed puts the policy back, or removes a stale one.
class LinuxLeakFirewall {
public:
    static constexpr int kRouteProtocol = 76;
    static constexpr int kDnsTable = 5353;
    static constexpr int kFirstRulePriority = 5300;

    explicit LinuxLeakFirewall(QString runDir,
                               std::chrono::milliseconds toolLimit = std::chrono::seconds(15));

    // Installs (or replaces, without a gap) the policy. None on success, else the reason
    // (Russian, for the peer). The IPv6 steps follow the host, whatever `hostHasIpv6` says.
    QCoro::Task<std::optional<QString>> protect(LeakPolicy policy);
    // Removes everything protect() added; forgets the intent. Never fails.
    QCoro::Task<> unprotect();
    // After each core start (the core creates its adapter anew): DNS towards the adapter.
    QCoro::Task<> adapterUp();
    // At helper start: removes whatever an earlier run left, then installs the policy again
    // when the saved intent was "connected" (with the saved LAN choice and `coreUid`).
    // True when it was reinstalled.
    QCoro::Task<bool> recover(std::optional<std::uint32_t> coreUid);

    bool isProtected() const { return policy_.has_value(); }
    const std::optional<LeakPolicy>& policy() const { return policy_; }
    QString intentFile() const;

    // Places read, replaceable by tests.
    QString resolvConfPath = QStringLiteral("/etc/resolv.conf");
    QString ipv6DisabledPath = QStringLiteral("/proc/sys/net/ipv6/conf/all/disable_ipv6");

    // Whether systemd-resolved answers the system's lookups: /etc/resolv.conf is its file (a
    // link into /run/systemd/resolve) or names its stub resolver.
    static bool resolvedManages(const QString& linkTarget, const QString& content);
    // The `ip rule` arguments (after "add"/"del") of the DNS capture.
    static std::vector<QStringList> captureRules(std::optional<std::uint32_t> coreUid);

private:
    QCoro::Task<bool> _run(QString program, QStringList arguments, QByteArray input = {});
    // Everything of an earlier protect(); the table too unless `keepTable`.
    QCoro::Task<> _removeAll(bool keepTable);
    QCoro::Task<> _deleteRule(QStringList rule);
    bool hostHasIpv6() const;
    bool dnsCaptureNeeded() const;

    QString runDir_;
    std::chrono::milliseconds toolLimit_;
    std::optional<LeakPolicy> policy_;
    bool dnsCapture_ = false;
    QString lastError_;
};
