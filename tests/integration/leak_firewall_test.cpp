// The Linux leak protection against real kernels' rules: a client, a router and an outside host,
// each in a network namespace that the test makes (the client is the test's main thread, the
// other two are threads of their own), joined by veth pairs. Needs root; nothing of this
// machine's own network is touched.
#include "platform/linux/linux_leak_firewall.h"
#include "support/run_task.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

// kCoreUid is the uid the policy lets out as the core's. kUserUid stands for every other local
// user's traffic.
constexpr uid_t kCoreUid = 990;
constexpr uid_t kUserUid = 1000;

// Runs a shell command from the calling thread, so it lives in that thread's namespace.
int sh(const std::string& command) {
    // Output is discarded and the status from std::system is returned, so callers compare it with
    // 0. The command runs in the namespace of whichever thread calls sh().
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Collects standard output only. The result is empty if popen fails.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// A thread in a network namespace of its own; run() executes a job on it.
class NetnsThread {
public:
    // The new thread moves itself into a new network namespace, then reports its kernel thread id
    // and whether the move worked. The constructor blocks on the future, so tid_ and ok_ are set,
    // and the local promise is no longer touched, before it returns. The tid is later passed to
    // "ip ... netns" to name that namespace.
    NetnsThread() {
        std::promise<std::pair<pid_t, bool>> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            const bool ok = ::unshare(CLONE_NEWNET) == 0;
            started.set_value({static_cast<pid_t>(::syscall(SYS_gettid)), ok});
            loop();
        });
        const auto [tid, ok] = ready.get();
        tid_ = tid;
        ok_ = ok;
    }
    // stopping_ is set under the lock; loop() returns only once the queue is empty, so jobs
    // already queued run before join().
    ~NetnsThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    pid_t tid() const { return tid_; }
    bool ok() const { return ok_; }

    // The packaged task lives on the caller's stack. That is fine because run() blocks on the
    // future until the job has run on the namespace thread. The job's return value, or its
    // exception, comes back through the future.
    template <typename F> auto run(F job) -> decltype(job()) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push([&task] { task(); });
        }
        wake_.notify_all();
        return result.get();
    }

private:
    // Each job runs outside the lock, so other threads can queue more jobs while it runs.
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop();
            }
            job();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::queue<std::function<void()>> jobs_;
    bool stopping_ = false;
    pid_t tid_ = 0;
    bool ok_ = false;
};

// Tries IPv4 text first, then IPv6, and sets length to match the family. It returns false if the
// text is neither, leaving `out` zeroed.
bool fillAddress(const char* address, int port, sockaddr_storage& out, socklen_t& length) {
    out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

// Binds in the namespace of the calling thread, which is why the fixture calls it through
// NetnsThread::run. It returns -1 if the address does not parse or bind/listen fails. IPV6_V6ONLY
// keeps an IPv6 socket off IPv4.
int listener(const char* address, int port, int type) {
    sockaddr_storage where;
    socklen_t length = 0;
    if (!fillAddress(address, port, where, length))
        return -1;
    const int fd = ::socket(where.ss_family, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `took` is measured from just before the connect or send until the outcome is known.
struct Attempt {
    bool connected = false;
    int error = 0;
    std::chrono::milliseconds took{};
};

// A socket made as `uid` (its owner for the firewall and for uid routing) on a thread of the
// calling thread's namespace: a TCP connection, or one UDP datagram sent.
Attempt attempt(const char* address, int port, uid_t uid, int type = SOCK_STREAM,
                const char* device = nullptr) {
    Attempt result;
    // setfsuid changes only the calling thread's filesystem uid. Doing it on a short-lived worker
    // keeps the change off the caller, and it is reset to 0 right after the socket is made, which
    // keeps `uid` as the socket's owner.
    std::thread worker([&] {
        sockaddr_storage where;
        socklen_t length = 0;
        if (!fillAddress(address, port, where, length))
            return;
        ::setfsuid(uid);
        const int fd = ::socket(where.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::setfsuid(0);
        if (device)
            ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, std::strlen(device));
        const auto start = std::chrono::steady_clock::now();
        if (type == SOCK_DGRAM) {
            // sizeof query - 1 drops the terminating NUL, so 12 fixed bytes are sent.
            const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00";
            const ssize_t sent = ::sendto(fd, query, sizeof query - 1, 0,
                                          reinterpret_cast<sockaddr*>(&where), length);
            // For UDP, "connected" means the kernel accepted the datagram for sending, not that it
            // arrived; datagramsArrived checks arrival.
            result.connected = sent > 0;
            result.error = sent > 0 ? 0 : errno;
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&where), length) == 0) {
            result.connected = true;
        } else if (errno != EINPROGRESS) {
            result.error = errno;
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 2000);
            int error = ETIMEDOUT;
            socklen_t size = sizeof error;
            if (p.revents)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            result.connected = error == 0;
            result.error = error;
        }
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        ::close(fd);
    });
    worker.join();
    return result;
}

// Datagrams waiting on `fd` within `wait`.
int datagramsArrived(int fd, std::chrono::milliseconds wait) {
    // The first poll waits the full `wait`, and after each datagram only 50 ms more. For example,
    // with a 1000 ms wait and one datagram at 10 ms, it returns 1 after about 60 ms.
    int count = 0;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
        char buffer[512];
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0)
            break;
        ++count;
        wait = 50ms;
    }
    return count;
}

// The nft ruleset, policy rules and every IPv4 and IPv6 route table, joined into one string, so a
// before/after comparison catches any leftover.
std::string snapshot() {
    return output("nft list ruleset; ip rule; ip -4 route show table all; "
                  "ip -6 route show table all");
}

class LeakFirewall : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        for (const char* tool : {"nft", "ip", "sysctl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        // The main thread's namespace is opened before unshare so TearDown can return to it. After
        // unshare the main thread is the client. The two helper threads start there and then
        // unshare again.
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a network namespace";
        router_ = std::make_unique<NetnsThread>();
        outside_ = std::make_unique<NetnsThread>();
        ASSERT_TRUE(router_->ok() && outside_->ok());

        // No duplicate address detection: link-local addresses are usable at once.
        const auto noDad = [] {
            return sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 "
                      "net.ipv6.conf.default.accept_dad=0");
        };
        ASSERT_EQ(noDad(), 0);
        ASSERT_EQ(router_->run(noDad), 0);
        ASSERT_EQ(outside_->run(noDad), 0);
        const std::string routerNs = std::to_string(router_->tid());
        const std::string outsideNs = std::to_string(outside_->tid());
        // Client c0 pairs with router r0, router r1 pairs with outside o0. The router forwards,
        // and client and outside each have a default route through it, for IPv4 and IPv6 alike.
        ASSERT_EQ(
            sh("ip link set lo up && ip link add c0 type veth peer name r0 netns " + routerNs), 0);
        ASSERT_EQ(router_->run([&] {
            return sh("ip link set lo up && ip link add r1 type veth peer name o0 netns " +
                      outsideNs +
                      " && ip addr add 192.168.77.1/24 dev r0 && "
                      "ip -6 addr add 2001:db8:77::1/64 dev r0 nodad && "
                      "ip link set r0 up && ip addr add 198.51.100.1/24 dev r1 && "
                      "ip -6 addr add 2001:db8:100::1/64 dev r1 nodad && "
                      "ip link set r1 up && sysctl -qw net.ipv4.ip_forward=1 "
                      "net.ipv6.conf.all.forwarding=1");
        }),
                  0);
        ASSERT_EQ(outside_->run([] {
            return sh("ip link set lo up && ip addr add 198.51.100.2/24 dev o0 && "
                      "ip -6 addr add 2001:db8:100::2/64 dev o0 nodad && ip link set o0 up && "
                      "ip route add default via 198.51.100.1 && "
                      "ip -6 route add default via 2001:db8:100::1");
        }),
                  0);
        ASSERT_EQ(sh("ip addr add 192.168.77.2/24 dev c0 && "
                     "ip -6 addr add 2001:db8:77::2/64 dev c0 nodad && ip link set c0 up && "
                     "ip route add default via 192.168.77.1 && "
                     "ip -6 route add default via 2001:db8:77::1"),
                  0);
        // Listeners: TCP on the outside host over both families, a LAN TCP port on the router's
        // client side, and a UDP resolver port on that same address.
        outsideTcp4_ = outside_->run([] { return listener("198.51.100.2", 8080, SOCK_STREAM); });
        outsideTcp6_ = outside_->run([] { return listener("2001:db8:100::2", 8080, SOCK_STREAM); });
        lanTcp_ = router_->run([] { return listener("192.168.77.1", 631, SOCK_STREAM); });
        resolver_ = router_->run([] { return listener("192.168.77.1", 53, SOCK_DGRAM); });
        ASSERT_TRUE(outsideTcp4_ >= 0 && outsideTcp6_ >= 0 && lanTcp_ >= 0 && resolver_ >= 0);

        // A system whose resolver is the router, without systemd-resolved.
        QFile resolv(dir_.filePath("resolv.conf"));
        // The firewall reads this file through resolvConfPath, not the machine's own resolv.conf.
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 192.168.77.1\n");
    }

    // The listeners are closed and the helper threads joined, then setns puts the main thread back
    // in its original namespace, so the next test's SetUp starts there.
    void TearDown() override {
        for (int fd : {outsideTcp4_, outsideTcp6_, lanTcp_, resolver_})
            if (fd >= 0)
                ::close(fd);
        router_.reset();
        outside_.reset();
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
    }

    // Each firewall keeps its state in dir_. Several objects made by one test therefore share what
    // was saved, and recover() relies on that.
    std::unique_ptr<LinuxLeakFirewall> firewall() {
        auto made = std::make_unique<LinuxLeakFirewall>(dir_.path(), 5s);
        made->resolvConfPath = dir_.filePath("resolv.conf");
        return made;
    }

    static LeakPolicy policy(bool allowLan) {
        LeakPolicy p;
        p.coreUid = kCoreUid;
        p.allowLan = allowLan;
        return p;
    }

    // runTask drives the coroutine to completion. An empty optional means success; otherwise the
    // message is printed. A failed ASSERT returns only from this helper.
    void protect(LinuxLeakFirewall& f, bool allowLan) {
        const std::optional<QString> error = runTask(f.protect(policy(allowLan)));
        ASSERT_FALSE(error.has_value()) << error->toStdString();
    }

    QTemporaryDir dir_;
    int original_ = -1;
    std::unique_ptr<NetnsThread> router_;
    std::unique_ptr<NetnsThread> outside_;
    int outsideTcp4_ = -1, outsideTcp6_ = -1, lanTcp_ = -1, resolver_ = -1;
};

} // namespace

TEST_F(LeakFirewall, Ipv6IsRefusedAtOnceEvenFromASocketBoundToTheUplink) {
    // The IPv6 path is checked working before protection, so the later refusals are caused by the
    // policy.
    ASSERT_TRUE(attempt("2001:db8:100::2", 8080, kUserUid).connected) << "the network works";
    auto f = firewall();
    protect(*f, true);
    for (const char* device : {static_cast<const char*>(nullptr), "c0"}) {
        const Attempt a = attempt("2001:db8:100::2", 8080, kUserUid, SOCK_STREAM, device);
        EXPECT_FALSE(a.connected) << (device ? device : "routed");
        // Under 100 ms, against the 2000 ms poll limit, means the attempt was refused at once
        // rather than left to time out. This holds both for a routed socket and for one bound to
        // c0.
        EXPECT_LT(a.took, 100ms) << (device ? device : "routed");
    }
    // Even the core's own traffic keeps to IPv4.
    EXPECT_FALSE(attempt("2001:db8:100::2", 8080, kCoreUid, SOCK_STREAM, "c0").connected);
    EXPECT_NE(output("ip -6 route").find("unreachable ::/1"), std::string::npos);
}

TEST_F(LeakFirewall, DnsToTheLanResolverNeverReachesTheRouter) {
    ASSERT_TRUE(attempt("192.168.77.1", 53, kUserUid, SOCK_DGRAM).connected);
    // Before protection, exactly one datagram reaches the router's resolver port.
    ASSERT_EQ(datagramsArrived(resolver_, 1000ms), 1) << "the resolver is reachable before";
    auto f = firewall();
    protect(*f, true); // the LAN allowed: its resolver still is not
    // The return values are ignored: only whether anything reaches the resolver counts, and 300 ms
    // of silence shows neither UDP nor TCP got there.
    attempt("192.168.77.1", 53, kUserUid, SOCK_DGRAM);
    attempt("192.168.77.1", 53, kUserUid, SOCK_STREAM);
    EXPECT_EQ(datagramsArrived(resolver_, 300ms), 0);

    // With the adapter up, port 53 is routed into it; the core's lookups keep the uplink.
    if (sh("ip tuntap add dev Lumivor mode tun && ip link set Lumivor up && "
           "ip addr add 172.19.0.1/30 dev Lumivor") != 0)
        GTEST_SKIP() << "no TUN device here";
    // The routes are queried with uid selectors: the user's port-53 traffic to the router must
    // leave by the TUN device, while the core's lookup to an outside address keeps to c0.
    runTask(f->adapterUp());
    EXPECT_NE(output("ip route get 192.168.77.1 ipproto udp dport 53 uid 1000").find("dev Lumivor"),
              std::string::npos);
    EXPECT_NE(output("ip route get 77.88.8.8 ipproto udp dport 53 uid 990").find("dev c0"),
              std::string::npos);
    attempt("192.168.77.1", 53, kUserUid, SOCK_DGRAM);
    EXPECT_EQ(datagramsArrived(resolver_, 300ms), 0);
}

// The core is down (no adapter, as during the back-off): only its own uid gets out.
TEST_F(LeakFirewall, TheCoreReachesItsServerWhileOthersAreRefusedAtOnce) {
    auto f = firewall();
    protect(*f, false);
    // With the LAN disallowed, the core uid still connects out. The user's attempt fails in under
    // 100 ms with ECONNREFUSED, and the user's datagram send returns just as fast.
    EXPECT_TRUE(attempt("198.51.100.2", 8080, kCoreUid).connected);
    const Attempt user = attempt("198.51.100.2", 8080, kUserUid);
    EXPECT_FALSE(user.connected);
    EXPECT_EQ(user.error, ECONNREFUSED) << "a reset, not a silent drop";
    EXPECT_LT(user.took, 100ms);
    const Attempt datagram = attempt("198.51.100.2", 9999, kUserUid, SOCK_DGRAM);
    EXPECT_LT(datagram.took, 100ms);
}

TEST_F(LeakFirewall, TheLanFollowsTheSwitch) {
    auto f = firewall();
    for (const bool allowLan : {true, false, true}) {
        // The same object is protected three times; the LAN port must be reachable exactly when
        // allowLan is true.
        protect(*f, allowLan); // each replaces the table in place
        EXPECT_EQ(attempt("192.168.77.1", 631, kUserUid).connected, allowLan) << allowLan;
    }
    // find and rfind agree only if "lumivor" occurs at most once among the table names.
    EXPECT_EQ(output("nft list tables").find("lumivor"), output("nft list tables").rfind("lumivor"))
        << "one table";
}

TEST_F(LeakFirewall, DisconnectLeavesRulesAndRoutesAsTheyWere) {
    // The TUN device is optional and is made before `before` is taken, so its own link routes are
    // present in both snapshots.
    const bool tun = sh("ip tuntap add dev Lumivor mode tun && ip link set Lumivor up && "
                        "ip addr add 172.19.0.1/30 dev Lumivor") == 0;
    const std::string before = snapshot();
    auto f = firewall();
    protect(*f, true);
    runTask(f->adapterUp());
    EXPECT_NE(snapshot(), before);
    if (tun)
        EXPECT_NE(output("ip route show table 5353").find("Lumivor"), std::string::npos);
    // The intent file exists only while protected. After unprotect, the ruleset, rules and routes
    // must match `before` exactly.
    EXPECT_TRUE(QFile::exists(f->intentFile()));
    runTask(f->unprotect());
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(QFile::exists(f->intentFile()));
    EXPECT_TRUE(attempt("198.51.100.2", 8080, kUserUid).connected);
}

// A helper that is killed leaves its table (traffic stays blocked); the next one rebuilds the
// policy from the saved intent, or removes a table whose intent is gone.
TEST_F(LeakFirewall, ARestartedHelperKeepsOrRemovesThePolicy) {
    {
        // The object goes out of scope without unprotect being called, and its table stays in
        // place.
        auto killed = firewall();
        protect(*killed, true);
    }
    EXPECT_FALSE(attempt("198.51.100.2", 8080, kUserUid).connected) << "still blocked";

    auto next = firewall();
    // recover() returns true when it rebuilds from the saved intent; the LAN setting from the
    // killed helper comes back with it.
    EXPECT_TRUE(runTask(next->recover(kCoreUid)));
    ASSERT_TRUE(next->isProtected());
    EXPECT_TRUE(next->policy()->allowLan);
    EXPECT_FALSE(attempt("198.51.100.2", 8080, kUserUid).connected);
    EXPECT_TRUE(attempt("192.168.77.1", 631, kUserUid).connected);
    EXPECT_TRUE(attempt("198.51.100.2", 8080, kCoreUid).connected);

    // The intent was "disconnected" but a table stayed (the helper died in between).
    QFile::remove(next->intentFile());
    auto third = firewall();
    EXPECT_FALSE(runTask(third->recover(kCoreUid)));
    EXPECT_EQ(output("nft list tables").find("lumivor"), std::string::npos);
    EXPECT_TRUE(attempt("198.51.100.2", 8080, kUserUid).connected);
}
