/*
 * Makes a Linux TUN device through /dev/net/tun, brings it up and adds an IPv4 route through it
 * for each configured prefix, all by ioctl requests on short-lived datagram control sockets. A
 * constructor that fails closes the device and deletes any routes it added before throwing. The
 * destructor stops the notifier, deletes the recorded routes, then closes the descriptor. Packets
 * read from the device reach the callback only as byte counts.
 */
#include "tun_adapter.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

namespace {

std::string reason() {
    std::string text = std::strerror(errno);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// A socket for the interface and route requests of the kernel.
struct ControlSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~ControlSocket() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool routeRequest(unsigned long request, const std::string& device, const QHostAddress& network,
                  int prefix) {
    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    destination->sin_addr.s_addr = htonl(network.toIPv4Address());
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    // Prefix 24 gives ~0 << 8 = 0xFFFFFF00, that is 255.255.255.0. Prefix 0 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    mask->sin_addr.s_addr = htonl(prefix == 0 ? 0 : ~quint32(0) << (32 - prefix));
    route.rt_flags = RTF_UP;
    std::string name = device;
    // rt_dev is a non-const pointer, so it points at a local copy of the name, which lives until
    // the ioctl returns.
    route.rt_dev = name.data();
    ControlSocket control;
    // Returns false when the socket or the request fails, leaving errno for reason().
    return control.fd >= 0 && ::ioctl(control.fd, request, &route) == 0;
}

} // namespace

TunAdapter::TunAdapter(const std::string& name, const std::vector<std::string>& routes,
                       std::function<void(qint64)> onPacket)
    : name_(name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw std::runtime_error("failed to create tun device: " + reason());
    ifreq request{};
    // IFF_NO_PI makes each read one bare IP packet, with no packet-info header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
        // The reason is taken before close, which may overwrite errno.
        const std::string why = reason();
        ::close(fd_);
        throw std::runtime_error("failed to create tun device: " + why);
    }
    ControlSocket control;
    ifreq flags{};
    std::strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // Reads the flags, sets IFF_UP, then writes them back. The write runs only if the read
    // succeeded.
    if (control.fd < 0 || ::ioctl(control.fd, SIOCGIFFLAGS, &flags) != 0 ||
        (flags.ifr_flags |= IFF_UP, ::ioctl(control.fd, SIOCSIFFLAGS, &flags) != 0)) {
        const std::string why = reason();
        ::close(fd_);
        throw std::runtime_error("failed to bring up tun device: " + why);
    }
    for (const std::string& text : routes) {
        const auto [network, prefix] = QHostAddress::parseSubnet(QString::fromStdString(text));
        if (network.protocol() != QAbstractSocket::IPv4Protocol)
            continue; // IPv4 routes only: IPv6 is refused on this system
        if (!routeRequest(SIOCADDRT, name_, network, prefix)) {
            const std::string why = reason();
            // The destructor does not run for a throwing constructor, so routes already added are
            // deleted here.
            removeRoutes();
            ::close(fd_);
            throw std::runtime_error("failed to add route " + text + ": " + why);
        }
        // Only routes that were added are recorded, so removeRoutes deletes just these.
        added_.push_back(text);
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     [this, onPacket = std::move(onPacket)] {
                         char packet[65536];
                         // The descriptor is non-blocking, so this drains every queued packet and
                         // stops when read returns 0 or -1.
                         for (ssize_t got; (got = ::read(fd_, packet, sizeof packet)) > 0;)
                             onPacket(got);
                     });
}

TunAdapter::~TunAdapter() {
    // The notifier goes first, so no read fires on a closed descriptor.
    notifier_.reset();
    removeRoutes();
    if (fd_ >= 0)
        ::close(fd_);
}

void TunAdapter::removeRoutes() {
    for (const std::string& text : added_) {
        const auto [network, prefix] = QHostAddress::parseSubnet(QString::fromStdString(text));
        // Failures are ignored, and the list is cleared in any case.
        routeRequest(SIOCDELRT, name_, network, prefix);
    }
    added_.clear();
}

} // namespace standin
