// The leak protection on Windows: the elevated program installs the policy's filter list in
// its own dynamic WFP session (wfp_leak_filters_win32.cpp).
#include "core/leak_wfp.h"
#include "platform/leak_guard.h"
#include "platform/windows/wfp_leak_filters.h"

#include <QDir>

namespace {

class WindowsLeakGuard final : public LeakGuard {
public:
    explicit WindowsLeakGuard(QString coreExecutable)
        : coreExecutable_(QDir::toNativeSeparators(std::move(coreExecutable))) {}

    QCoro::Task<std::optional<QString>> protect(bool allowLan) override {
        allowLan_ = allowLan;
        installed_ = true;
        co_return install();
    }
    QCoro::Task<> unprotect() override {
        installed_ = false;
        filters_.remove();
        co_return;
    }
    // The adapter is new: its filters are installed again, in one transaction with the rest.
    QCoro::Task<> coreStarted() override {
        if (installed_)
            install();
        co_return;
    }

private:
    std::optional<QString> install() {
        LeakPolicy policy;
        policy.coreExecutable = coreExecutable_.toStdString();
        policy.allowLan = allowLan_;
        const std::string error = filters_.install(wfpFilters(policy));
        if (error.empty())
            return std::nullopt;
        return QString::fromStdString(error);
    }

    QString coreExecutable_;
    bool allowLan_ = false;
    bool installed_ = false;
    WfpLeakFilters filters_;
};

} // namespace

std::unique_ptr<LeakGuard> makeLeakGuard(const QString& coreExecutable) {
    return std::make_unique<WindowsLeakGuard>(coreExecutable);
}
