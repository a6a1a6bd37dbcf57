#pragma once
// The remote side of the latency benchmark: the probe host and the stand-in VPN servers. They
// stand for other machines, so the benchmark runs them in a process of its own
// (url_tester_remote) where it can: then they share no locks, allocator or OpenSSL state with
// the client, and the client's CPU time can be told from theirs.
#include "support/local_server.h"
#include "support/standin_vpn_server.h"

#include <QFile>
#include <QString>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#ifdef QVPN_BENCH_OWN_TLS_PROBE
#include <arpa/inet.h>
#include <array>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#endif

namespace remote_side {

// A thread with an event loop, and a way to run code on it and wait for the end.
class LoopThread {
public:
    explicit LoopThread(const QString& name) {
        thread_.setObjectName(name); // shows in perf
        thread_.start();
        context_.moveToThread(&thread_);
    }
    ~LoopThread() {
        thread_.quit();
        thread_.wait();
    }
    template <typename Job> void run(Job job) {
        QMetaObject::invokeMethod(&context_, job, Qt::BlockingQueuedConnection);
    }

private:
    QThread thread_;
    QObject context_;
};

#ifdef QVPN_BENCH_OWN_TLS_PROBE
// The probe host as a web server is built: one TLS context for all connections and one epoll
// loop, so a few hundred handshakes cost it what they would cost a real server. QSslServer
// makes a context and reads its key for every connection, and that work would be charged to
// the two cores the client and the test core need. Answers every request with 204 and closes.
class TlsProbeHost {
public:
    TlsProbeHost() {
        LocalServer::trustTestCa();
        context_ = SSL_CTX_new(TLS_server_method());
        const QByteArray cert = QFile::encodeName(LocalServer::serverCertificateFile());
        const QByteArray key = QFile::encodeName(LocalServer::serverKeyFile());
        if (!context_ ||
            SSL_CTX_use_certificate_file(context_, cert.constData(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, key.constData(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("probe host: cannot load the test certificate");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("probe host: cannot listen");
        port_ = ntohs(address.sin_port);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        poller_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener_, EPOLLIN);
        watch(wake_, EPOLLIN);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsProbeHost() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        for (auto& [fd, connection] : connections_) {
            SSL_free(connection.ssl);
            ::close(fd);
        }
        ::close(poller_);
        ::close(wake_);
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    TlsProbeHost(const TlsProbeHost&) = delete;
    TlsProbeHost& operator=(const TlsProbeHost&) = delete;

    QUrl url() const {
        return QUrl(QStringLiteral("https://127.0.0.1:%1/generate_204").arg(port_));
    }

private:
    struct Connection {
        SSL* ssl = nullptr;
        QByteArray request;
        bool answered = false;
    };

    void watch(int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(poller_, op, fd, &event);
    }

    void run() {
        std::array<epoll_event, 256> events{};
        for (;;) {
            const int ready = ::epoll_wait(poller_, events.data(), events.size(), -1);
            for (int i = 0; i < ready; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake_)
                    return;
                if (fd == listener_)
                    accept();
                else
                    serve(fd);
            }
        }
    }

    void accept() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            Connection connection;
            connection.ssl = SSL_new(context_);
            SSL_set_fd(connection.ssl, fd);
            SSL_set_accept_state(connection.ssl);
            connections_.emplace(fd, std::move(connection));
            watch(fd, EPOLLIN);
        }
    }

    // Moves the connection on as far as its data allows: handshake, request, answer, close.
    void serve(int fd) {
        Connection& connection = connections_.at(fd);
        char buffer[4096];
        for (;;) {
            const int got = SSL_read(connection.ssl, buffer, sizeof buffer);
            if (got > 0) {
                connection.request.append(buffer, got);
                continue;
            }
            const int error = SSL_get_error(connection.ssl, got);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                watch(fd, error == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
                break;
            }
            return close(fd); // the client ended the connection, or it failed
        }
        if (!connection.answered && connection.request.contains("\r\n\r\n")) {
            connection.answered = true;
            static constexpr char kAnswer[] =
                "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SSL_write(connection.ssl, kAnswer, sizeof kAnswer - 1);
            SSL_shutdown(connection.ssl);
            ::shutdown(fd, SHUT_WR);
            // The client closes its end on the answer; the descriptor goes when it has.
        }
    }

    void close(int fd) {
        SSL_free(connections_.at(fd).ssl);
        connections_.erase(fd);
        ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int wake_ = -1;
    int poller_ = -1;
    quint16 port_ = 0;
    std::unordered_map<int, Connection> connections_;
    std::thread thread_;
};
#endif

// How the probe host is played.
enum class Probe {
    Http = 0,       // LocalServer, plain HTTP
    Https = 1,      // LocalServer over HTTPS (QSslServer)
    OwnTlsHost = 2, // TlsProbeHost (HTTPS), where built; else as Https
};

// The probe service and the VPN servers. They stand for other machines, so a fair benchmark
// does not let them queue behind one another: with `threads` > 0 the probe host gets a thread
// of its own (a TlsProbeHost has one anyway) and the servers are dealt out over `threads`
// more, each loop watching only its share of the sockets. With 0 everything but a
// TlsProbeHost runs on the calling thread.
class RemoteSide {
public:
    RemoteSide(int threads, Probe probe, int serverCount, int delayMs) {
#ifdef QVPN_BENCH_OWN_TLS_PROBE
        if (probe == Probe::OwnTlsHost)
            tlsHost_ = std::make_unique<TlsProbeHost>();
#endif
        if (threads > 0) {
            if (!tlsHost_)
                probeThread_ = std::make_unique<LoopThread>(QStringLiteral("probe"));
            for (int i = 0; i < threads; ++i)
                serverThreads_.push_back(
                    std::make_unique<LoopThread>(QStringLiteral("servers-%1").arg(i)));
        }
        if (!tlsHost_)
            onProbeThread([&] {
                probe_ = std::make_unique<LocalServer>(
                    probe == Probe::Http ? LocalServer::Scheme::Http : LocalServer::Scheme::Https);
                probe_->route("/generate_204", LocalServer::Response{.status = 204});
                probe_->setMaxPendingConnections(4096);
            });
        servers_.resize(static_cast<std::size_t>(serverCount));
        for (std::size_t shard = 0; shard < std::max<std::size_t>(serverThreads_.size(), 1);
             ++shard)
            onServerThread(shard, [&, shard] {
                const std::size_t step = std::max<std::size_t>(serverThreads_.size(), 1);
                for (std::size_t i = shard; i < servers_.size(); i += step)
                    servers_[i] = std::make_unique<StandinVpnServer>(delayMs);
            });
    }

    ~RemoteSide() {
        // Sockets are destroyed by the thread that owns them.
        for (std::size_t shard = 0; shard < std::max<std::size_t>(serverThreads_.size(), 1);
             ++shard)
            onServerThread(shard, [&, shard] {
                const std::size_t step = std::max<std::size_t>(serverThreads_.size(), 1);
                for (std::size_t i = shard; i < servers_.size(); i += step)
                    servers_[i].reset();
            });
        onProbeThread([&] { probe_.reset(); });
    }

    QUrl probeUrl() const {
        return tlsHost_ ? tlsHost_->url() : probe_->url("/generate_204");
    }
    std::vector<quint16> serverPorts() const {
        std::vector<quint16> ports;
        for (const auto& server : servers_)
            ports.push_back(server->port());
        return ports;
    }

private:
    template <typename Job> void onProbeThread(Job job) {
        if (probeThread_)
            probeThread_->run(job);
        else
            job();
    }
    template <typename Job> void onServerThread(std::size_t shard, Job job) {
        if (shard < serverThreads_.size())
            serverThreads_[shard]->run(job);
        else
            job();
    }

    std::unique_ptr<LoopThread> probeThread_;
    std::vector<std::unique_ptr<LoopThread>> serverThreads_;
    std::unique_ptr<LocalServer> probe_;
#ifdef QVPN_BENCH_OWN_TLS_PROBE
    std::unique_ptr<TlsProbeHost> tlsHost_;
#else
    std::unique_ptr<LocalServer> tlsHost_; // never set
#endif
    std::vector<std::unique_ptr<StandinVpnServer>> servers_;
};

} // namespace remote_side
