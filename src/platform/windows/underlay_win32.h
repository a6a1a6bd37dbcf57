// Free of Qt
#pragma once

// The Windows underlay: the IPv4 default routes as IP Helper lists them, and the system's
// notifications of route, interface and address changes and of the return from sleep.

#include "platform/underlay_choice.h"

#include <functional>
#include <memory>
#include <vector>

namespace win32 {

// The IPv4 default routes, each with its interface's alias (the name the core is given),
// state, first IPv4 address and the metric Windows itself ranks them by (route metric plus
// interface metric). Empty when the table cannot be read.
std::vector<UnderlayRoute> readDefaultRoutes();

// Registers for route, interface and address changes (IPv4) and for the return from sleep.
// The callbacks run on threads of the system, one at a time per kind; the destructor
// unregisters and waits for callbacks under way.
class NetworkNotifications {
public:
    NetworkNotifications(std::function<void()> onNetworkChange, std::function<void()> onResume);
    ~NetworkNotifications();
    NetworkNotifications(const NetworkNotifications&) = delete;
    NetworkNotifications& operator=(const NetworkNotifications&) = delete;

    // False when no change notification could be registered.
    bool active() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace win32
