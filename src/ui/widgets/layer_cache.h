#pragma once

#include <QPixmap>
#include <QString>
#include <functional>

class QPainter;

// A layer that changes rarely (a disc, a card's rounded background), kept in device pixels so
// a repaint copies the part it needs instead of rasterising antialiased shapes again. On this
// paint engine a large antialiased fill is split over a thread pool, and the hand-over costs
// more than the drawing whenever a widget repaints once a second.
//
// The very first layer is drawn straight onto the widget and kept only from the second paint
// on: the first frame of the window then allocates no layers. Every page of a new pixmap is a
// fault when first written, which costs more than drawing the shapes once.
class LayerCache {
public:
    // Draws the layer for `key` with its top left corner at `at`: straight onto `target` at
    // the first paint, copied from the kept pixmap after (drawn again when the key, the size or
    // the pixel ratio change). `paint` draws with source-over only, so both ways give the same
    // picture.
    void draw(QPainter& target, QPointF at, QSize size, qreal ratio, const QString& key,
              const std::function<void(QPainter&)>& paint);
    // How often the layer was drawn into a kept pixmap: a test's view of the cache.
    int draws() const { return draws_; }

private:
    // The pixmap for `key`: drawn by `paint` (logical coordinates, transparent start) into
    // `size` logical pixels at `ratio` unless the one kept was made with the same key, size and
    // ratio.
    const QPixmap& get(QSize size, qreal ratio, const QString& key,
                       const std::function<void(QPainter&)>& paint);

    QPixmap pixmap_;
    QString key_;
    int draws_ = 0;
    bool paintedOnce_ = false;
};
