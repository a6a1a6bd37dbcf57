#include "core/serial_queue.h"
#include "platform/helper_client.h"
#include "platform/leak_guard.h"

#include <QPointer>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// (Built outside coroutines: GCC 12 mishandles initializer lists inside them.)
nlohmann::ordered_json protectRequest(bool allowLan) {
    nlohmann::ordered_json request;
    request["op"] = "protect";
    request["allowLan"] = allowLan;
    return request;
}

nlohmann::ordered_json unprotectRequest() {
    nlohmann::ordered_json request;
    request["op"] = "unprotect";
    return request;
}

// The Linux policy is the privileged helper's nftables table: this guard asks for it over a
// connection of its own, beside the core runner's. The helper re-applies what the adapter needs
// after each core start by itself, so coreStarted() has nothing to send.
class HelperLeakGuard final : public LeakGuard {
public:
    explicit HelperLeakGuard(QString socketPath) : socketPath_(std::move(socketPath)) {}
    ~HelperLeakGuard() override { delete connection_.data(); }

    // One request at a time: a second call never finds a connection that is still opening.
    QCoro::Task<std::optional<QString>> protect(bool allowLan) override {
        return queue_.run([this, allowLan] { return _protect(allowLan); });
    }

    QCoro::Task<> unprotect() override {
        return queue_.run([this] { return _unprotect(); });
    }

private:
    static constexpr std::chrono::milliseconds kConnectLimit = 2s;
    static constexpr std::chrono::milliseconds kRequestLimit = 10s;

    QCoro::Task<std::optional<QString>> _protect(bool allowLan) {
        try {
            HelperConnection* connection = co_await open();
            co_await connection->request(protectRequest(allowLan), kRequestLimit);
        } catch (const HelperError& e) {
            co_return e.message();
        }
        co_return std::nullopt;
    }

    QCoro::Task<> _unprotect() {
        try {
            HelperConnection* connection = co_await open();
            co_await connection->request(unprotectRequest(), kRequestLimit);
        } catch (const HelperError&) {
            // A helper that went away took its policy along (its stop removes the table).
        }
    }

    // The open connection, opened again after a loss. Throws HelperError.
    QCoro::Task<HelperConnection*> open() {
        if (connection_ && connection_->isOpen())
            co_return connection_.data();
        delete connection_.data();
        auto* connection = new HelperConnection(socketPath_);
        connection_ = connection;
        co_await connection->open(kConnectLimit);
        co_return connection;
    }

    QString socketPath_;
    QPointer<HelperConnection> connection_;
    SerialQueue queue_;
};

} // namespace

// Without the helper (a build tree, the demo) there is no one to install the policy with
// root's rights: none, and the controller shows protection as off.
std::unique_ptr<LeakGuard> makeLeakGuard(const QString&) {
    const QString socket = helperSocketPath();
    if (!helperSocketPresent(socket))
        return nullptr;
    return std::make_unique<HelperLeakGuard>(socket);
}
