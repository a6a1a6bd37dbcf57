#include "support/image_compare.h"
#include "ui/widgets/layer_cache.h"

#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <gtest/gtest.h>

namespace {

// Antialiased edges, a gradient and a line that runs past the layer's size.
void paintLayer(QPainter& p) {
    QRadialGradient glow(QPointF(20, 12), 18);
    glow.setColorAt(0, QColor(124, 58, 237, 220));
    glow.setColorAt(1, QColor(124, 58, 237, 0));
    p.setBrush(glow);
    p.setPen(QPen(QColor(255, 255, 255, 160), 1.5));
    p.drawRoundedRect(QRectF(1.5, 1.5, 45, 25), 8, 8);
    p.drawLine(QPointF(0, 29), QPointF(80, 29)); // beyond the layer: clipped both ways
}

QImage canvas(qreal ratio) {
    QImage image(QSize(80, 50) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(20, 16, 40));
    return image;
}

} // namespace

// The first paint draws straight onto the target and keeps nothing; the second draws the kept
// pixmap once; later ones copy it. All of them give the same picture.
TEST(LayerCache, FirstPaintDrawsStraightThenTheKeptLayerGivesTheSamePicture) {
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QSize size(48, 30);
        const QPointF at(5, 7);
        LayerCache cache;
        std::vector<QImage> frames;
        const int expectedDraws[] = {0, 1, 1};
        for (const int draws : expectedDraws) {
            QImage frame = canvas(ratio);
            QPainter p(&frame);
            cache.draw(p, at, size, ratio, QStringLiteral("a"), paintLayer);
            p.end();
            EXPECT_EQ(cache.draws(), draws);
            frames.push_back(frame);
        }
        EXPECT_NE(frames[0], canvas(ratio)); // something was drawn
        EXPECT_LE(testsupport::largestChannelDifference(frames[0], frames[1]),
                  2); // premultiplied rounding only
        EXPECT_EQ(frames[1], frames[2]);
        // Nothing lands outside the layer's rectangle, either way.
        for (const QImage& frame : {frames[0], frames[1]})
            EXPECT_EQ(frame.pixel(QPoint(70, 36) * ratio), canvas(ratio).pixel(0, 0));

        // Another key draws the layer again.
        QImage frame = canvas(ratio);
        QPainter p(&frame);
        cache.draw(p, at, size, ratio, QStringLiteral("b"), paintLayer);
        EXPECT_EQ(cache.draws(), 2);
    }
}
