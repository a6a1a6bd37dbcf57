#include "ui/widgets/ticking.h"

#include "ui/style/animations.h"

#include <QTimer>
#include <QVBoxLayout>

Ticking::Ticking(std::function<QDateTime()> clock, std::function<void(const QDateTime&)> content,
                 QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), content_(std::move(content)),
      timer_(new QTimer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    timer_->setInterval(animations::tickingPeriod);
    connect(timer_, &QTimer::timeout, this, &Ticking::refresh);
    timer_->start();
}

void Ticking::setContent(QWidget* widget) {
    child_ = widget;
    layout()->addWidget(widget);
}

void Ticking::refresh() {
    content_(clock_());
    if (child_)
        setVisible(!child_->isHidden());
}
