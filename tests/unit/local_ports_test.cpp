#include "platform/local_ports.h"

#include <QTcpServer>
#include <gtest/gtest.h>
#include <set>

// Ports for the core come from below the system's automatic range, where outgoing connections
// never take them, and can be listened on when handed out.
TEST(LocalPorts, FreePortsComeFromOutsideTheEphemeralRangesAndCanBeListenedOn) {
    std::set<quint16> seen;
    for (int i = 0; i < 40; ++i) {
        const quint16 port = takeFreeLocalPort();
        EXPECT_GE(port, 20000);
        EXPECT_LT(port, firstAutomaticPort());
        QTcpServer server;
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, port)) << port;
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 30u); // spread over the range, not one port again and again
}

// A port another program listens on is never handed out, and one call never gives the same
// port twice.
TEST(LocalPorts, PortsInUseAreSkipped) {
    std::vector<std::unique_ptr<QTcpServer>> held;
    std::set<quint16> heldPorts;
    for (int i = 0; i < 200; ++i) {
        const quint16 port = takeFreeLocalPort();
        auto server = std::make_unique<QTcpServer>();
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, port)) << port;
        EXPECT_FALSE(heldPorts.count(port)) << port;
        heldPorts.insert(port);
        held.push_back(std::move(server));
    }
}

TEST(LocalPorts, ManyPortsAtOnceAreDistinct) {
    const std::vector<quint16> ports = takeFreeLocalPorts(300);
    ASSERT_EQ(ports.size(), 300u);
    EXPECT_EQ(std::set<quint16>(ports.begin(), ports.end()).size(), 300u);
}
