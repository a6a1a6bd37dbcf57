#include "app/first_frame_report.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// When the kernel started this process, in ms since the epoch (Linux; -1 elsewhere): the
// measurement then includes loading the libraries, not only the time from main().
qint64 processStartMs() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return -1;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const QByteArray statText = stat.readAll();
    // The fields after the command name (which may hold spaces); starttime is field 22.
    const QList<QByteArray> fields = statText.mid(statText.lastIndexOf(')') + 2).split(' ');
    const double upSeconds = uptime.readAll().split(' ').value(0).toDouble();
    if (fields.size() < 20 || upSeconds <= 0)
        return -1;
    const double startSeconds = fields[19].toDouble() / 100.0; // USER_HZ is 100 on Linux
    return nowMs - static_cast<qint64>((upSeconds - startSeconds) * 1000.0);
}

// CPU time of the whole process so far, all threads, in ms (-1 where not known): unlike the
// time since start it hardly changes with the machine's load.
long long processCpuMs() {
#ifdef Q_OS_LINUX
    return static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
#else
    return -1;
#endif
}

class FirstFrameReporter : public QObject {
public:
    explicit FirstFrameReporter(QObject* parent)
        : QObject(parent), startMs_(processStartMs()),
          exitAfter_(qEnvironmentVariableIntValue("QVPN_EXIT_AFTER_FIRST_FRAME") == 1) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint) {
            // Any widget: a window whose children cover it with opaque content never gets a
            // paint event of its own, and children are painted only in a window's repaint.
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->window()->isVisible()) {
                done_ = true;
                markStartStep("first paint");
                // Queued: the paint and the flush of the window's backing store to the screen
                // finish within this same repaint, before the queued call runs.
                QTimer::singleShot(0, this, [this] { report(); });
            }
        }
        return false;
    }

private:
    void report() {
        markStartStep("first frame");
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        std::printf("first frame: %lld ms since start (%lld), %lld ms of CPU\n",
                    static_cast<long long>(startMs_ < 0 ? -1 : nowMs - startMs_),
                    static_cast<long long>(nowMs), processCpuMs());
        std::fflush(stdout);
        if (exitAfter_)
            std::_Exit(0); // nothing is torn down: the start alone is measured
        QCoreApplication::instance()->removeEventFilter(this);
    }

    qint64 startMs_;
    bool exitAfter_;
    bool done_ = false;
};

} // namespace

void markStartStep(const char* what) {
    static const bool enabled = qEnvironmentVariableIntValue("QVPN_REPORT_FIRST_FRAME") == 1;
    if (!enabled)
        return;
    static const qint64 startMs = processStartMs();
    std::fprintf(stderr, "start: %lld ms %s\n",
                 static_cast<long long>(QDateTime::currentMSecsSinceEpoch() - startMs), what);
}

void reportFirstFrameIfAsked(QCoreApplication& app) {
    if (qEnvironmentVariableIntValue("QVPN_REPORT_FIRST_FRAME") != 1)
        return;
    app.installEventFilter(new FirstFrameReporter(&app));
}
