#pragma once

#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

class QTimer;

// The one clock of the connection's elapsed time. The ring and the status pill both show that
// time; each tick samples the clock once and both draw from that sample, so they never show two
// different seconds. Ticks fall just after each whole second elapsed since the start.
class SecondTick : public QObject {
    Q_OBJECT
public:
    explicit SecondTick(std::function<QDateTime()> clock, QObject* parent = nullptr);

    // Ticks from `since` on (none stops the ticks). The same start keeps the running schedule.
    void follow(std::optional<QDateTime> since);
    bool running() const;
    // Samples the clock now and tells the widgets (the timer calls it every second).
    void sample();
    // "hh:mm:ss" since the start at the last sample; empty while not following a start.
    QString elapsedText() const;

Q_SIGNALS:
    void ticked();

private:
    void schedule();

    std::function<QDateTime()> clock_;
    std::optional<QDateTime> since_;
    QDateTime sampled_;
    QTimer* timer_;
};
