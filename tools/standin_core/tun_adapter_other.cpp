#include "tun_adapter.h"

#include <stdexcept>

namespace standin {

// Only the Linux stand-in makes a real adapter; elsewhere a "tun" inbound needs the setting
// STANDIN_CORE_NO_ADAPTER=1.
TunAdapter::TunAdapter(const std::string&, const std::vector<std::string>&,
                       std::function<void(qint64)>) {
    throw std::runtime_error("failed to create tun device: not supported by the stand-in here");
}

TunAdapter::~TunAdapter() = default;

void TunAdapter::removeRoutes() {}

} // namespace standin
