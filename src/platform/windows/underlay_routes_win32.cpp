// Free of Qt
// IP Helper and power notifications behind underlay_win32.h. Windows only.
#include "platform/windows/underlay_win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The order matters: sockets before windows.h, IP Helper after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <map>
#include <string>

namespace {

// RegisterSuspendResumeNotification with DEVICE_NOTIFY_CALLBACK takes this structure as its
// recipient: a routine called with the power event, and its context.
using PowerCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct PowerSubscription {
    PowerCallback callback;
    PVOID context;
};
constexpr DWORD kDeviceNotifyCallback = 2;
constexpr ULONG kResumeAutomatic = 0x12; // PBT_APMRESUMEAUTOMATIC
constexpr ULONG kResumeSuspend = 0x7;    // PBT_APMRESUMESUSPEND

std::string dotted(const IN_ADDR& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (!InetNtopA(AF_INET, &address, text, sizeof text))
        return {};
    return text;
}

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

// The first preferred IPv4 address of each interface (any address when none is preferred).
std::map<NET_IFINDEX, std::string> interfaceAddresses() {
    std::map<NET_IFINDEX, std::string> addresses;
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (GetUnicastIpAddressTable(AF_INET, &table) != NO_ERROR)
        return addresses;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        const std::string address = dotted(row.Address.Ipv4.sin_addr);
        if (address.empty())
            continue;
        const auto found = addresses.find(row.InterfaceIndex);
        if (found == addresses.end())
            addresses.emplace(row.InterfaceIndex, address);
        else if (row.DadState == IpDadStatePreferred)
            found->second = address;
    }
    FreeMibTable(table);
    return addresses;
}

} // namespace

namespace win32 {

std::vector<UnderlayRoute> readDefaultRoutes() {
    std::vector<UnderlayRoute> routes;
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR)
        return routes;
    const std::map<NET_IFINDEX, std::string> addresses = interfaceAddresses();
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = table->Table[i];
        if (row.DestinationPrefix.PrefixLength != 0 ||
            row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr != 0)
            continue;
        UnderlayRoute route;
        route.interfaceIndex = row.InterfaceIndex;
        if (row.NextHop.Ipv4.sin_addr.s_addr != 0)
            route.gateway = dotted(row.NextHop.Ipv4.sin_addr);

        MIB_IPINTERFACE_ROW ipInterface = {};
        ipInterface.Family = AF_INET;
        ipInterface.InterfaceLuid = row.InterfaceLuid;
        const ULONG interfaceMetric =
            GetIpInterfaceEntry(&ipInterface) == NO_ERROR ? ipInterface.Metric : 0;
        route.metric = static_cast<std::uint64_t>(row.Metric) + interfaceMetric;

        wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
        if (ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1) ==
            NO_ERROR)
            route.interfaceName = utf8(alias);

        MIB_IF_ROW2 state = {};
        state.InterfaceLuid = row.InterfaceLuid;
        route.interfaceUp = GetIfEntry2(&state) == NO_ERROR && state.OperStatus == IfOperStatusUp;

        if (const auto found = addresses.find(row.InterfaceIndex); found != addresses.end())
            route.source = found->second;
        routes.push_back(route);
    }
    FreeMibTable(table);
    return routes;
}

struct NetworkNotifications::Impl {
    std::function<void()> onNetworkChange;
    std::function<void()> onResume;
    HANDLE routes = nullptr;
    HANDLE interfaces = nullptr;
    HANDLE addresses = nullptr;
    PowerSubscription power = {};
    HPOWERNOTIFY powerHandle = nullptr;
};

namespace {

void CALLBACK routeChanged(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<NetworkNotifications::Impl*>(context)->onNetworkChange();
}

void CALLBACK interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<NetworkNotifications::Impl*>(context)->onNetworkChange();
}

void CALLBACK addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<NetworkNotifications::Impl*>(context)->onNetworkChange();
}

ULONG CALLBACK powerChanged(PVOID context, ULONG type, PVOID) {
    if (type == kResumeAutomatic || type == kResumeSuspend)
        static_cast<NetworkNotifications::Impl*>(context)->onResume();
    return 0;
}

} // namespace

NetworkNotifications::NetworkNotifications(std::function<void()> onNetworkChange,
                                           std::function<void()> onResume)
    : impl_(std::make_unique<Impl>()) {
    impl_->onNetworkChange = std::move(onNetworkChange);
    impl_->onResume = std::move(onResume);
    Impl* context = impl_.get();
    if (NotifyRouteChange2(AF_INET, routeChanged, context, FALSE, &impl_->routes) != NO_ERROR)
        impl_->routes = nullptr;
    if (NotifyIpInterfaceChange(AF_INET, interfaceChanged, context, FALSE, &impl_->interfaces) !=
        NO_ERROR)
        impl_->interfaces = nullptr;
    if (NotifyUnicastIpAddressChange(AF_INET, addressChanged, context, FALSE, &impl_->addresses) !=
        NO_ERROR)
        impl_->addresses = nullptr;
    impl_->power = PowerSubscription{powerChanged, context};
    impl_->powerHandle = RegisterSuspendResumeNotification(&impl_->power, kDeviceNotifyCallback);
}

NetworkNotifications::~NetworkNotifications() {
    // Each cancel waits for a callback under way, so none runs once this returns.
    for (HANDLE handle : {impl_->routes, impl_->interfaces, impl_->addresses})
        if (handle)
            CancelMibChangeNotify2(handle);
    if (impl_->powerHandle)
        UnregisterSuspendResumeNotification(impl_->powerHandle);
}

bool NetworkNotifications::active() const {
    return impl_->routes || impl_->interfaces || impl_->addresses;
}

} // namespace win32
