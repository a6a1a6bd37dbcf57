// The controller's side of surviving network changes and sleep: NetworkRecovery decides, these
// change the state.
#include "core/tunnel_check_config.h"
#include "platform/core_runner.h"
#include "state/app_controller.h"
#include "state/network_recovery.h"

namespace {
QString noNetwork() {
    return QString::fromUtf8(AppController::noNetworkText);
}
} // namespace

void AppController::_startNetworkRecovery() {
    if (!deps_.underlay || network_)
        return;
    NetworkRecoveryHooks hooks;
    hooks.tunnelWanted = [this] { return wantConnected_; };
    hooks.coreRunning = [this] { return deps_.runner->isRunning(); };
    hooks.reroute = [this] { return deps_.runner->rerouteServers(); };
    hooks.check = [this] {
        return deps_.runner->checkTunnel(deps_.probeUrl, deps_.tunnelCheckLimit);
    };
    hooks.networkLost = [this] { _networkLost(); };
    hooks.networkUsable = [this] { _networkUsable(); };
    hooks.tunnelAnswered = [this] { _tunnelAnswered(); };
    hooks.restartCore = [this] {
        if (wantConnected_)
            _detach(_connect(), QStringLiteral("Подключение"));
    };
    hooks.tunnelSilent = [this] { _tunnelSilent(); };
    network_ = std::make_unique<NetworkRecovery>(*deps_.underlay, *deps_.timers, *deps_.log,
                                                 std::move(hooks));
    network_->start();
}

bool AppController::_holdRetriesOffline() {
    if (!network_ || !network_->offline())
        return false;
    // Retries would only fail: the next attempt starts when a network appears.
    _cancelTimer(retryTimer_);
    _set(state_.copyWith(
        {.status = VpnStatus::noServer, .error = noNetwork(), .clearConnectedAt = true}));
    return true;
}

void AppController::_pinUnderlay(nlohmann::ordered_json& config) {
    if (!network_)
        return;
    if (const std::optional<QString> name = network_->outboundInterfaceForConfig())
        pinOutboundsInterface(config, name);
}

// The core keeps running (and the leak policy holding) while there is no network: it carries
// on once the network is back, or is replaced if it does not answer then.
void AppController::_networkLost() {
    if (!wantConnected_)
        return;
    _cancelTimer(retryTimer_);
    _cancelTimer(trafficTimer_);
    _set(state_.copyWith(
        {.status = VpnStatus::noServer, .error = noNetwork(), .clearConnectedAt = true}));
}

void AppController::_networkUsable() {
    if (!wantConnected_)
        return;
    retryCount_ = 0;
    if (state_.error == noNetwork())
        _set(state_.copyWith({.clearError = true}));
    // Nothing runs (it failed or exited meanwhile): connect now instead of at the next retry.
    if (!deps_.runner->isRunning() && !connectInFlight_)
        _detach(_connect(), QStringLiteral("Подключение"));
}

void AppController::_tunnelAnswered() {
    if (!wantConnected_ || connectInFlight_ || state_.status != VpnStatus::noServer ||
        !deps_.runner->isRunning())
        return;
    deps_.log->info(QStringLiteral("Туннель снова отвечает"));
    _cancelTimer(retryTimer_);
    _set(state_.copyWith(
        {.status = VpnStatus::connected, .connectedAt = now(), .clearError = true}));
    _startTrafficPoll();
}

void AppController::_tunnelSilent() {
    if (!wantConnected_ || connectInFlight_)
        return;
    _cancelTimer(trafficTimer_);
    _set(state_.copyWith({.status = VpnStatus::noServer, .clearConnectedAt = true}));
}
