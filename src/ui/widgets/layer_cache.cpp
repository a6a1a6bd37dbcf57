#include "ui/widgets/layer_cache.h"

#include <QPainter>

const QPixmap& LayerCache::get(QSize size, qreal ratio, const QString& key,
                               const std::function<void(QPainter&)>& paint) {
    const QSize pixels = (QSizeF(size) * ratio).toSize();
    if (!pixmap_.isNull() && key_ == key && pixmap_.size() == pixels &&
        pixmap_.devicePixelRatio() == ratio)
        return pixmap_;
    pixmap_ = QPixmap(pixels);
    pixmap_.setDevicePixelRatio(ratio);
    pixmap_.fill(Qt::transparent);
    key_ = key;
    ++draws_;
    QPainter painter(&pixmap_);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    return pixmap_;
}

void LayerCache::draw(QPainter& target, QPointF at, QSize size, qreal ratio, const QString& key,
                      const std::function<void(QPainter&)>& paint) {
    if (!paintedOnce_) {
        paintedOnce_ = true;
        target.save();
        target.translate(at);
        target.setClipRect(QRectF(QPointF(0, 0), QSizeF(size)), Qt::IntersectClip);
        target.setRenderHint(QPainter::Antialiasing);
        paint(target);
        target.restore();
        return;
    }
    target.drawPixmap(at, get(size, ratio, key, paint));
}
