// The Windows underlay watcher: IP Helper's notifications, brought to the GUI thread.
#include "platform/host_routes.h"
#include "platform/underlay_watcher.h"
#include "platform/windows/underlay_win32.h"

#include <QMetaObject>

namespace {

class WindowsUnderlayWatcher final : public UnderlayWatcher {
public:
    // The notifications come on threads of the system; each is posted to this object's
    // thread, and posts still queued when it is destroyed are dropped with it.
    WindowsUnderlayWatcher()
        : notifications_(
              [this] {
                  QMetaObject::invokeMethod(
                      this, [this] { Q_EMIT networkEvent(); }, Qt::QueuedConnection);
              },
              [this] {
                  QMetaObject::invokeMethod(
                      this, [this] { Q_EMIT resumed(); }, Qt::QueuedConnection);
              }) {}

    std::optional<UnderlayFingerprint> current() override {
        const std::optional<UnderlayRoute> best =
            pickUnderlay(win32::readDefaultRoutes(), kTunnelAdapterName);
        if (!best)
            return std::nullopt;
        return UnderlayFingerprint{
            static_cast<int>(best->interfaceIndex), QString::fromStdString(best->interfaceName),
            QString::fromStdString(best->gateway), QString::fromStdString(best->source)};
    }

    // The core is told the underlay interface by its alias (autoOutboundsInterface).
    bool pinsOutboundInterface() const override { return true; }

private:
    win32::NetworkNotifications notifications_;
};

} // namespace

std::unique_ptr<UnderlayWatcher> makeUnderlayWatcher() {
    return std::make_unique<WindowsUnderlayWatcher>();
}
