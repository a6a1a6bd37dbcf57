#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// The leak policy the helper installs for the tunnel's owner (one firewall table). Each call
// gives none on success or the Russian text to show.
class LeakProtection {
public:
    virtual ~LeakProtection() = default;
    virtual QCoro::Task<std::optional<QString>> protect(bool allowLan) = 0;
    virtual QCoro::Task<std::optional<QString>> unprotect() = 0;
    virtual bool isOn() const = 0;
    // Removes a policy left by an earlier run of the helper; called once at start.
    virtual QCoro::Task<> removeLeftovers() = 0;
    // A core has started and made its adapter anew (the DNS settings follow it).
    virtual QCoro::Task<> coreStarted() { co_return; }
};

// Until the firewall policy is built: every request is answered as unavailable.
class UnavailableLeakProtection final : public LeakProtection {
public:
    static QString message() { return QStringLiteral("Защита от утечек недоступна"); }
    QCoro::Task<std::optional<QString>> protect(bool) override { co_return message(); }
    QCoro::Task<std::optional<QString>> unprotect() override { co_return message(); }
    bool isOn() const override { return false; }
    QCoro::Task<> removeLeftovers() override { co_return; }
};
