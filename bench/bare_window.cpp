// The yardstick of the start-up figures: a bare Qt Widgets window of the program's size, with
// the same first-frame report (QVPN_REPORT_FIRST_FRAME, QVPN_EXIT_AFTER_FIRST_FRAME).
#include "app/first_frame_report.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    reportFirstFrameIfAsked(app);
    markStartStep("application");
    QWidget window;
    window.setWindowTitle(QStringLiteral("Q-VPN"));
    window.resize(1040, 660);
    window.show();
    return app.exec();
}
