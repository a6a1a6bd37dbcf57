// Runs every test inside a QApplication on the offscreen platform, so widgets, sockets,
// processes and timers all work as they do in the program.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", "Europe/Moscow");
    // The stand-in cores that tests start make no TUN adapter (no network rights here); the
    // adapter's own tests clear this for their core.
    qputenv("STANDIN_CORE_NO_ADAPTER", "1");
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
