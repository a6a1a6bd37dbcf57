#include "platform/linux/netlink_underlay_watcher.h"

#include "platform/host_routes.h"

#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

std::string dotted(const void* data) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, data, text, sizeof text);
    return text;
}

// Sends one dump request of `type` for IPv4 and hands each answer message to `onMessage`.
// False when the dump could not be made or ended in an error. A one-second receive limit
// keeps a silent kernel from blocking the caller.
template <typename Header, typename OnMessage>
bool dump(int fd, std::uint16_t type, OnMessage onMessage) {
    struct {
        nlmsghdr header;
        Header body;
    } request = {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    if constexpr (std::is_same_v<Header, rtmsg>)
        request.body.rtm_family = AF_INET;
    else
        request.body.ifa_family = AF_INET;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0)
        return false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        auto length = static_cast<unsigned>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE)
                return true;
            if (message->nlmsg_type == NLMSG_ERROR)
                return false;
            onMessage(message);
        }
    }
}

int openRouteSocket(unsigned groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first primary IPv4 address of each interface.
std::map<unsigned, std::string> primaryAddresses(int fd) {
    std::map<unsigned, std::string> addresses;
    dump<ifaddrmsg>(fd, RTM_GETADDR, [&addresses](nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR)
            return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
        if (info->ifa_family != AF_INET || (info->ifa_flags & IFA_F_SECONDARY))
            return;
        std::string local, address;
        int length = static_cast<int>(IFA_PAYLOAD(message));
        for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (RTA_PAYLOAD(attribute) < 4)
                continue;
            if (attribute->rta_type == IFA_LOCAL)
                local = dotted(RTA_DATA(attribute));
            else if (attribute->rta_type == IFA_ADDRESS)
                address = dotted(RTA_DATA(attribute));
        }
        const std::string chosen = local.empty() ? address : local;
        if (!chosen.empty())
            addresses.emplace(info->ifa_index, chosen); // the first one stays
    });
    return addresses;
}

bool interfaceIsUp(const std::string& name) {
    const Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0 || name.size() >= IFNAMSIZ)
        return false;
    ifreq request = {};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (::ioctl(probe.fd, SIOCGIFFLAGS, &request) != 0)
        return false;
    return (request.ifr_flags & IFF_UP) != 0;
}

} // namespace

std::vector<UnderlayRoute> readDefaultRoutes() {
    const Descriptor fd(openRouteSocket(0));
    if (fd.fd < 0)
        return {};
    timeval limit = {1, 0};
    ::setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::vector<UnderlayRoute> routes;
    std::vector<std::string> preferredSources;
    const bool complete = dump<rtmsg>(fd.fd, RTM_GETROUTE, [&](nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(message));
        if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST)
            return;
        unsigned table = info->rtm_table;
        UnderlayRoute route;
        std::string preferred;
        int length = static_cast<int>(RTM_PAYLOAD(message));
        for (auto* attribute = RTM_RTA(info); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (RTA_PAYLOAD(attribute) < 4)
                continue;
            const void* data = RTA_DATA(attribute);
            switch (attribute->rta_type) {
            case RTA_TABLE:
                std::memcpy(&table, data, 4);
                break;
            case RTA_OIF: {
                int index = 0;
                std::memcpy(&index, data, 4);
                route.interfaceIndex = static_cast<unsigned>(index);
                break;
            }
            case RTA_GATEWAY:
                route.gateway = dotted(data);
                break;
            case RTA_PRIORITY: {
                std::uint32_t metric = 0;
                std::memcpy(&metric, data, 4);
                route.metric = metric;
                break;
            }
            case RTA_PREFSRC:
                preferred = dotted(data);
                break;
            default:
                break;
            }
        }
        // The main table is where the default route of every network manager lives; the
        // tunnel's own routes are not default routes.
        if (table != RT_TABLE_MAIN || route.interfaceIndex == 0)
            return;
        route.interfaceUp = (info->rtm_flags & RTNH_F_LINKDOWN) == 0;
        routes.push_back(route);
        preferredSources.push_back(preferred);
    });
    if (!complete)
        return {};

    const std::map<unsigned, std::string> addresses = primaryAddresses(fd.fd);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        UnderlayRoute& route = routes[i];
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(route.interfaceIndex, name))
            route.interfaceName = name;
        route.interfaceUp = route.interfaceUp && interfaceIsUp(route.interfaceName);
        if (!preferredSources[i].empty())
            route.source = preferredSources[i];
        else if (const auto found = addresses.find(route.interfaceIndex); found != addresses.end())
            route.source = found->second;
    }
    return routes;
}

NetlinkUnderlayWatcher::NetlinkUnderlayWatcher(std::optional<QDBusConnection> bus, QObject* parent)
    : UnderlayWatcher(parent) {
    socket_ = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
    if (socket_ >= 0) {
        notifier_ = new QSocketNotifier(socket_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    }
    const QDBusConnection connection = bus ? *bus : QDBusConnection::systemBus();
    if (connection.isConnected())
        sleepSignal_ =
            QDBusConnection(connection)
                .connect(QStringLiteral("org.freedesktop.login1"),
                         QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"),
                         QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
}

NetlinkUnderlayWatcher::~NetlinkUnderlayWatcher() {
    delete notifier_;
    if (socket_ >= 0)
        ::close(socket_);
}

// Reads everything that is waiting and reports it as one event: the messages themselves are
// not looked at, current() reads the state afresh. An overrun (ENOBUFS) is an event as well.
void NetlinkUnderlayWatcher::drain() {
    char buffer[16 * 1024];
    bool any = false;
    for (;;) {
        const ssize_t received = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) {
            any = true;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        if (received < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        break;
    }
    if (any)
        Q_EMIT networkEvent();
}

void NetlinkUnderlayWatcher::onPrepareForSleep(bool sleeping) {
    if (!sleeping)
        Q_EMIT resumed();
}

std::optional<UnderlayFingerprint> NetlinkUnderlayWatcher::current() {
    const std::optional<UnderlayRoute> best = pickUnderlay(readDefaultRoutes(), kTunnelAdapterName);
    if (!best)
        return std::nullopt;
    return UnderlayFingerprint{
        static_cast<int>(best->interfaceIndex), QString::fromStdString(best->interfaceName),
        QString::fromStdString(best->gateway), QString::fromStdString(best->source)};
}

std::unique_ptr<UnderlayWatcher> makeUnderlayWatcher() {
    return std::make_unique<NetlinkUnderlayWatcher>();
}
