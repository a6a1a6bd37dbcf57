// The Linux watcher's return-from-sleep report: logind's PrepareForSleep signal on a private
// message bus that the test runs (never the machine's own), and a watcher without any bus.
#include "platform/linux/netlink_underlay_watcher.h"
#include "support/run_task.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A message bus of this test's own, in a temporary folder; ended with the object.
class PrivateBus {
public:
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !dir_.isValid())
            return;
        process_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                QStringLiteral("--print-address"),
                                QStringLiteral("--address=unix:dir=") + dir_.path()});
        if (!process_.waitForStarted(3000) || !process_.waitForReadyRead(3000))
            return;
        address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        process_.kill();
        process_.waitForFinished(3000);
    }

    bool isUp() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
    QStringList names_;
};

QDBusMessage prepareForSleep(bool sleeping) {
    QDBusMessage message = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    message << sleeping;
    return message;
}

} // namespace

TEST(UnderlaySleep, LogindWakingTheMachineIsReportedOnceAndGoingToSleepIsNot) {
    PrivateBus bus;
    if (!bus.isUp())
        GTEST_SKIP() << "dbus-daemon is not available";
    QDBusConnection logind = bus.connect(QStringLiteral("test-logind"));
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    NetlinkUnderlayWatcher watcher(bus.connect(QStringLiteral("test-watcher")));
    ASSERT_TRUE(watcher.listensForSleep());
    QSignalSpy resumed(&watcher, &UnderlayWatcher::resumed);

    ASSERT_TRUE(logind.send(prepareForSleep(true)));
    EXPECT_FALSE(resumed.wait(300));
    ASSERT_TRUE(logind.send(prepareForSleep(false)));
    ASSERT_TRUE(resumed.wait(3000));
    EXPECT_EQ(resumed.size(), 1);

    // The same signal from someone who is not logind is not believed.
    QDBusConnection other = bus.connect(QStringLiteral("test-other"));
    ASSERT_TRUE(other.send(prepareForSleep(false)));
    EXPECT_FALSE(resumed.wait(300));
    EXPECT_EQ(resumed.size(), 1);
}

TEST(UnderlaySleep, WithoutABusThereAreNoResumesAndNoFuss) {
    NetlinkUnderlayWatcher watcher(QDBusConnection(QStringLiteral("no-such-connection")));
    EXPECT_FALSE(watcher.listensForSleep());
    EXPECT_TRUE(watcher.listening());
    // Reading the underlay works regardless (whatever this machine's network is).
    const auto underlay = watcher.current();
    if (underlay)
        EXPECT_FALSE(underlay->source.isEmpty());
}
