// The yardstick of the start-up figures: a bare Qt Widgets window of the program's size, with
// the same first-frame report (QVPN_REPORT_FIRST_FRAME, QVPN_EXIT_AFTER_FIRST_FRAME).
// `bare-window --text` shows one line of text as well: what drawing any text costs a window
// (the font configuration read, a font loaded), told apart from the program's own costs.
#include "app/first_frame_report.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    reportFirstFrameIfAsked(app);
    markStartStep("application");
    QWidget window;
    window.setWindowTitle(QStringLiteral("Q-VPN"));
    window.resize(1040, 660);
    if (app.arguments().contains(QStringLiteral("--text"))) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Подключено"), &window));
    }
    window.show();
    return app.exec();
}
