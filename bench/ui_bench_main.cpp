// The entry point of the interface benchmarks: Google Benchmark inside a QApplication (widgets
// need one), on whatever platform QT_QPA_PLATFORM names (offscreen when unset).
// QVPN_TRACE_PAINTS=1 prints every paint event (widget class, name, region) to stderr: where
// an idle window spends its time. It exits with 1 when a budget (budget.h) was missed.
#include "budget.h"

#include <QApplication>
#include <QPaintEvent>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {
class PaintTracer : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const QRect r = static_cast<QPaintEvent*>(event)->region().boundingRect();
            std::fprintf(stderr, "paint %s '%s' %dx%d+%d+%d (%d rects)\n",
                         watched->metaObject()->className(), qPrintable(watched->objectName()),
                         r.width(), r.height(), r.x(), r.y(),
                         int(static_cast<QPaintEvent*>(event)->region().rectCount()));
        }
        return false;
    }
};
} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PaintTracer tracer;
    if (qEnvironmentVariableIntValue("QVPN_TRACE_PAINTS") == 1)
        app.installEventFilter(&tracer);
    return benchbudget::runAndCheck(argc, argv);
}
