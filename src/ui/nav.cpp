#include "ui/nav.h"

#include "ui/logo.h"
#include "ui/style/animations.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/widgets/accessible_value.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace {
constexpr int logoTop = 18;
constexpr int itemsTop = logoTop + metrics::logoSize + 28;
constexpr int itemGap = 10;
} // namespace

QPixmap appLogo(int size, double devicePixelRatio) {
    // Drawn at the device's pixel size: crisper than a scaled picture, and nothing to decode.
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap rounded(QSize(pixels, pixels));
    rounded.setDevicePixelRatio(devicePixelRatio);
    rounded.fill(Qt::transparent);
    QPainter p(&rounded);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), metrics::logoRadius, metrics::logoRadius);
    p.setClipPath(clip);
    // The logo is transparent around the head: a white tile shows it on the violet.
    p.fillRect(QRectF(0, 0, size, size), Qt::white);
    const QImage logo = drawLogo(pixels);
    p.drawImage(QRectF(0, 0, size, size), logo, QRectF(logo.rect()));
    return rounded;
}

NavItem::NavItem(Icon icon, const QString& name, bool captioned, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), captioned_(captioned) {
    setText(name);
    setAccessibleName(name);
    setAccessibleValue(this, QString());
    if (!captioned)
        setToolTip(name);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void NavItem::setCurrent(bool current) {
    if (current == current_)
        return;
    current_ = current;
    setAccessibleValue(this, current ? QStringLiteral("открыт") : QString());
    update();
}

QSize NavItem::sizeHint() const {
    return captioned_ ? QSize(72, metrics::navBarHeight)
                      : QSize(metrics::railItemSize, metrics::railItemSize);
}

void NavItem::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void NavItem::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void NavItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor iconColor = palette::color(current_ ? palette::white : palette::paleLilac);
    if (hasFocus() && keyboardFocus_) {
        p.setPen(QPen(palette::color(palette::whiteBorder), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 12, 12);
    }
    if (!captioned_) {
        const double s = metrics::railIconSize;
        paintIcon(p, icon_, QRectF((width() - s) / 2, (height() - s) / 2, s, s), iconColor);
        return;
    }
    // Bottom bar: a pill behind the current icon, the caption under it.
    const double s = 24;
    const QRectF iconBox((width() - s) / 2, 10, s, s);
    if (current_) {
        p.setPen(Qt::NoPen);
        p.setBrush(palette::color(palette::railHighlight));
        p.drawRoundedRect(iconBox.adjusted(-16, -4, 16, 4), 16, 16);
    }
    paintIcon(p, icon_, iconBox, iconColor);
    p.setPen(iconColor);
    p.setFont(fonts::ui(fonts::small, current_ ? QFont::Bold : QFont::Medium));
    p.drawText(QRectF(0, 40, width(), 18), Qt::AlignHCenter | Qt::AlignTop, text());
}

NavRail::NavRail(QWidget* parent) : QWidget(parent), slide_(new QVariantAnimation(this)) {
    const struct {
        Icon icon;
        const char* name;
    } entries[] = {
        {Icon::globe, "Серверы"}, {Icon::addBox, "Ключ доступа"}, {Icon::gear, "Настройки"}};
    int index = 0;
    for (const auto& entry : entries) {
        auto* item = new NavItem(entry.icon, QString::fromUtf8(entry.name), false, this);
        connect(item, &QAbstractButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
        items_.push_back(item);
        ++index;
    }
    slide_->setDuration(int(animations::railHighlight.count()));
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    setFixedWidth(metrics::railWidth);
    logo_ = appLogo(metrics::logoSize, devicePixelRatioF());
}

double NavRail::itemTop(int index) const {
    return itemsTop + index * (metrics::railItemSize + itemGap);
}

void NavRail::setCurrent(int index) {
    if (index == current_)
        return;
    const double from = current_ < 0 ? itemTop(index) : slide_->currentValue().toDouble();
    current_ = index;
    for (int i = 0; i < int(items_.size()); ++i)
        items_[i]->setCurrent(i == index);
    slide_->stop();
    slide_->setStartValue(from);
    slide_->setEndValue(itemTop(index));
    if (isVisible())
        slide_->start();
    else
        slide_->setCurrentTime(slide_->duration());
    update();
}

void NavRail::resizeEvent(QResizeEvent*) {
    const int x = (width() - metrics::railItemSize) / 2;
    for (int i = 0; i < int(items_.size()); ++i)
        items_[i]->setGeometry(x, int(itemTop(i)), metrics::railItemSize, metrics::railItemSize);
}

void NavRail::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (logo_.devicePixelRatio() != devicePixelRatioF())
        logo_ = appLogo(metrics::logoSize, devicePixelRatioF());
    p.drawPixmap(QPointF((width() - metrics::logoSize) / 2.0, logoTop), logo_);
    if (current_ < 0)
        return;
    const double top = slide_->state() == QAbstractAnimation::Running
                           ? slide_->currentValue().toDouble()
                           : itemTop(current_);
    const double x = (width() - metrics::railItemSize) / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(palette::color(palette::railHighlight));
    p.drawRoundedRect(QRectF(x, top, metrics::railItemSize, metrics::railItemSize), 14, 14);
    // The short white bar at the highlighted item's left edge.
    p.setBrush(palette::color(palette::white));
    const double barTop = top + (metrics::railItemSize - metrics::railBarHeight) / 2.0;
    p.drawRoundedRect(QRectF(0, barTop, metrics::railBarWidth, metrics::railBarHeight), 1.5, 1.5);
}

NavBar::NavBar(QWidget* parent) : QWidget(parent) {
    const struct {
        Icon icon;
        const char* name;
    } entries[] = {{Icon::power, "VPN"},
                   {Icon::globe, "Серверы"},
                   {Icon::addBox, "Ключ"},
                   {Icon::gear, "Настройки"}};
    int index = 0;
    for (const auto& entry : entries) {
        auto* item = new NavItem(entry.icon, QString::fromUtf8(entry.name), true, this);
        connect(item, &QAbstractButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
        items_.push_back(item);
        ++index;
    }
    setFixedHeight(metrics::navBarHeight);
}

void NavBar::setCurrent(int index) {
    current_ = index;
    for (int i = 0; i < int(items_.size()); ++i)
        items_[i]->setCurrent(i == index);
}

void NavBar::resizeEvent(QResizeEvent*) {
    const double w = width() / double(items_.size());
    for (int i = 0; i < int(items_.size()); ++i)
        items_[i]->setGeometry(int(i * w), 0, int((i + 1) * w) - int(i * w), height());
}

void NavBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(30, 6, 64, 110));
    p.fillRect(QRect(0, 0, width(), 1), palette::color(palette::sidePanelBorder));
}
