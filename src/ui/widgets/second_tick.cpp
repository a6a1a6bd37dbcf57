#include "ui/widgets/second_tick.h"

#include "core/format.h"
#include "ui/style/animations.h"

#include <QTimer>
#include <chrono>

SecondTick::SecondTick(std::function<QDateTime()> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &SecondTick::sample);
}

void SecondTick::follow(std::optional<QDateTime> since) {
    if (since == since_)
        return;
    since_ = since;
    if (!since_) {
        timer_->stop();
        return;
    }
    sampled_ = clock_();
    schedule();
}

bool SecondTick::running() const {
    return timer_->isActive();
}

void SecondTick::sample() {
    sampled_ = clock_();
    if (since_)
        schedule();
    Q_EMIT ticked();
}

QString SecondTick::elapsedText() const {
    if (!since_)
        return QString();
    return hms(std::chrono::milliseconds(since_->msecsTo(sampled_)));
}

void SecondTick::schedule() {
    // The next whole second of elapsed time, a little after it so the sample is past it.
    const qint64 second = std::chrono::milliseconds(animations::elapsedTick).count();
    const qint64 elapsed = since_->msecsTo(sampled_);
    const qint64 intoSecond = ((elapsed % second) + second) % second;
    timer_->start(int(second - intoSecond + 5));
}
