#include "ui/widgets/buttons.h"

#include "ui/style/animations.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

ActivatableButton::ActivatableButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_)
            action_();
    });
    setEnabled(false);
    updateCursor();
}

void ActivatableButton::setAction(std::function<void()> action) {
    action_ = std::move(action);
    setEnabled(static_cast<bool>(action_));
    updateCursor();
}

void ActivatableButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ActivatableButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange)
        updateCursor();
    QAbstractButton::changeEvent(event);
}

void ActivatableButton::focusInEvent(QFocusEvent* event) {
    switch (event->reason()) {
    case Qt::MouseFocusReason:
        keyboardFocus_ = false;
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break; // the focus comes back as it left (after a dialog, with or without its mark)
    default:
        // Tab, a shortcut, or a step that moved the focus on after a key press.
        keyboardFocus_ = true;
        break;
    }
    QAbstractButton::focusInEvent(event);
}

void ActivatableButton::updateCursor() {
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

LightButton::LightButton(const QString& label, std::function<void()> action, QWidget* parent)
    : ActivatableButton(parent) {
    setLabel(label);
    setAction(std::move(action));
    setFont(fonts::ui(fonts::body, QFont::Bold));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void LightButton::setLabel(const QString& label) {
    if (label == text())
        return;
    setText(label);
    setAccessibleName(label);
    updateGeometry();
    update();
}

QSize LightButton::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(text()) + 40, metrics::buttonHeight);
}

QSize LightButton::minimumSizeHint() const {
    return QSize(60, metrics::buttonHeight);
}

void LightButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette::color(palette::white);
    if (!isEnabled())
        fill.setAlpha(palette::disabledButtonAlpha);
    else if (isDown())
        fill = fill.darker(106);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, metrics::buttonRadius, metrics::buttonRadius);
    if (showsFocus()) {
        p.setPen(QPen(palette::color(palette::buttonText), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(2, 2, -2, -2), metrics::buttonRadius - 2,
                          metrics::buttonRadius - 2);
    }
    p.setPen(palette::color(palette::buttonText));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter,
               fontMetrics().elidedText(text(), Qt::ElideRight, width() - 16));
}

IconButton::IconButton(Icon icon, const QString& tooltip, QWidget* parent)
    : ActivatableButton(parent), icon_(icon), color_(palette::color(palette::white)) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setFixedSize(metrics::iconButtonSize, metrics::iconButtonSize);
}

void IconButton::setIconColor(const QColor& color) {
    color_ = color;
    update();
}

void IconButton::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

void IconButton::setSpinning(bool spinning) {
    if (spinning == spinning_)
        return;
    spinning_ = spinning;
    if (spinning) {
        if (!spin_) {
            spin_ = new QVariantAnimation(this);
            spin_->setStartValue(0.0);
            spin_->setEndValue(1.0);
            spin_->setDuration(int(animations::spinnerTurn.count()));
            spin_->setLoopCount(-1);
            connect(spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
        }
        spin_->start();
    } else if (spin_) {
        spin_->stop();
    }
    update();
}

QSize IconButton::sizeHint() const {
    return QSize(metrics::iconButtonSize, metrics::iconButtonSize);
}

void IconButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    ActivatableButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    ActivatableButton::leaveEvent(event);
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if ((hovered_ || showsFocus()) && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(palette::color(palette::whiteFaint));
        p.drawEllipse(box);
    }
    if (bordered_) {
        QColor border = color_;
        border.setAlphaF(border.alphaF() * 0.6);
        p.setPen(QPen(border, 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
    }
    QColor color = color_;
    if (!isEnabled())
        color.setAlphaF(color.alphaF() * 0.4);
    const double side = width() * 0.55;
    const QRectF inner(QPointF(width() / 2.0 - side / 2, height() / 2.0 - side / 2),
                       QSizeF(side, side));
    if (spinning_ && spin_)
        paintSpinner(p, inner.adjusted(1, 1, -1, -1), spin_->currentValue().toDouble(), color, 2.0);
    else
        paintIcon(p, icon_, inner, color);
    if (showsFocus()) {
        // The keyboard's mark: a clear ring, not just the hover's faint disc.
        p.setPen(QPen(palette::color(palette::white), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

void paintSpinner(QPainter& painter, const QRectF& rect, double phase, const QColor& color,
                  double lineWidth) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const int start = int(-phase * 360.0 * 16.0) + 90 * 16;
    painter.drawArc(rect, start, -270 * 16);
    painter.restore();
}
