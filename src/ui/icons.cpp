#include "ui/icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace {

// Draws on a 24 x 24 grid: the painter is already scaled; strokes are 2 units wide.
class Pen {
public:
    Pen(QPainter& p, const QColor& color) : p_(p), color_(color) {
        QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p_.setPen(pen);
        p_.setBrush(Qt::NoBrush);
    }
    void width(double w) {
        QPen pen = p_.pen();
        pen.setWidthF(w);
        p_.setPen(pen);
    }
    void fill(const QPainterPath& path) { p_.fillPath(path, color_); }
    void fillCircle(QPointF centre, double r) {
        QPainterPath path;
        path.addEllipse(centre, r, r);
        fill(path);
    }
    QPainter& p() { return p_; }

private:
    QPainter& p_;
    QColor color_;
};

void strikeThrough(QPainter& p) {
    p.drawLine(QPointF(3, 3), QPointF(21, 21));
}

void drawGlobe(QPainter& p) {
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawEllipse(QPointF(12, 12), 4, 9);
    p.drawLine(QPointF(3, 12), QPointF(21, 12));
    p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
    p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
}

void drawKey(QPainter& p) {
    p.drawEllipse(QPointF(7.5, 15.5), 4, 4);
    p.drawLine(QPointF(10.3, 12.7), QPointF(20, 3));
    p.drawLine(QPointF(16, 7), QPointF(19, 10));
    p.drawLine(QPointF(18.5, 4.5), QPointF(21, 7));
}

void drawLockBody(QPainter& p) {
    p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
}

// A circle arc with an arrow head at its end, angles in degrees (Qt: counter-clockwise).
void arcArrow(QPainter& p, QPointF centre, double r, double startDeg, double spanDeg) {
    QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    QPainterPath path;
    path.arcMoveTo(box, startDeg);
    path.arcTo(box, startDeg, spanDeg);
    p.drawPath(path);
    const double end = qDegreesToRadians(startDeg + spanDeg);
    const QPointF tip(centre.x() + r * qCos(end), centre.y() - r * qSin(end));
    // Tangent in the direction of travel.
    const double dir = spanDeg >= 0 ? 1.0 : -1.0;
    const QPointF tangent(-qSin(end) * dir, -qCos(end) * dir);
    const QPointF normal(-tangent.y(), tangent.x());
    const double head = 3.2;
    p.drawLine(tip, tip - tangent * head + normal * head);
    p.drawLine(tip, tip - tangent * head - normal * head);
}

void drawCloud(QPainter& p) {
    QPainterPath cloud;
    cloud.moveTo(7, 19);
    cloud.arcTo(QRectF(2, 11, 8, 8), 270, -180);
    cloud.arcTo(QRectF(6, 5, 11, 11), 160, -150);
    cloud.arcTo(QRectF(14, 10, 8, 9), 90, -180);
    cloud.closeSubpath();
    p.drawPath(cloud);
}

void paintOn(QPainter& p, Icon icon, const QColor& color) {
    Pen pen(p, color);
    switch (icon) {
    case Icon::power: {
        QPainterPath arc;
        arc.arcMoveTo(QRectF(4, 4.5, 16, 16), 60);
        arc.arcTo(QRectF(4, 4.5, 16, 16), 60, -300);
        p.drawPath(arc);
        p.drawLine(QPointF(12, 2.5), QPointF(12, 11.5));
        break;
    }
    case Icon::globe:
        drawGlobe(p);
        break;
    case Icon::globeOff:
        drawGlobe(p);
        strikeThrough(p);
        break;
    case Icon::key:
        drawKey(p);
        break;
    case Icon::keyOff:
        drawKey(p);
        p.drawLine(QPointF(3, 21), QPointF(21, 3));
        break;
    case Icon::addBox:
        p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 3, 3);
        p.drawLine(QPointF(12, 8), QPointF(12, 16));
        p.drawLine(QPointF(8, 12), QPointF(16, 12));
        break;
    case Icon::lockOpen: {
        drawLockBody(p);
        QPainterPath shackle;
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 7);
        shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
        shackle.lineTo(16, 5.5);
        p.drawPath(shackle);
        // Opened: shackle lifted on the right (drawn shorter).
        break;
    }
    case Icon::lockClosed: {
        drawLockBody(p);
        QPainterPath shackle;
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 7);
        shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
        shackle.lineTo(16, 11);
        p.drawPath(shackle);
        pen.fillCircle(QPointF(12, 16), 1.3);
        break;
    }
    case Icon::lockClock: {
        QPainterPath shackle;
        shackle.moveTo(6, 11);
        shackle.lineTo(6, 7);
        shackle.arcTo(QRectF(6, 3, 8, 8), 180, -180);
        shackle.lineTo(14, 9);
        p.drawPath(shackle);
        p.drawRoundedRect(QRectF(3, 11, 10, 9), 2, 2);
        p.drawEllipse(QPointF(17, 16), 5, 5);
        p.drawLine(QPointF(17, 13.5), QPointF(17, 16));
        p.drawLine(QPointF(17, 16), QPointF(18.8, 17.2));
        break;
    }
    case Icon::cloudOff:
        drawCloud(p);
        strikeThrough(p);
        break;
    case Icon::sync:
        arcArrow(p, QPointF(12, 12), 8, 100, 150);
        arcArrow(p, QPointF(12, 12), 8, 280, 150);
        break;
    case Icon::refresh:
        arcArrow(p, QPointF(12, 12.5), 8, 120, -300);
        break;
    case Icon::speed: {
        QPainterPath dial;
        dial.arcMoveTo(QRectF(3, 4, 18, 18), 200);
        dial.arcTo(QRectF(3, 4, 18, 18), 200, -220);
        p.drawPath(dial);
        p.drawLine(QPointF(12, 13), QPointF(16.5, 8.5));
        pen.fillCircle(QPointF(12, 13), 1.8);
        break;
    }
    case Icon::chevronRight:
        p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)}));
        break;
    case Icon::chevronLeft:
        p.drawPolyline(QPolygonF({QPointF(15, 5), QPointF(8, 12), QPointF(15, 19)}));
        break;
    case Icon::bolt: {
        QPainterPath bolt;
        bolt.moveTo(13.5, 2);
        bolt.lineTo(4.5, 13.5);
        bolt.lineTo(11, 13.5);
        bolt.lineTo(10, 22);
        bolt.lineTo(19.5, 10);
        bolt.lineTo(13, 10);
        bolt.closeSubpath();
        pen.fill(bolt);
        break;
    }
    case Icon::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case Icon::arrowDownCircle:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 7), QPointF(12, 16.5));
        p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(12, 16.5), QPointF(16, 12.5)}));
        break;
    case Icon::arrowUpCircle:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 17), QPointF(12, 7.5));
        p.drawPolyline(QPolygonF({QPointF(8, 11.5), QPointF(12, 7.5), QPointF(16, 11.5)}));
        break;
    case Icon::copy:
        p.drawRoundedRect(QRectF(8.5, 8.5, 12, 12), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(15.5, 5.5), QPointF(15.5, 3.5), QPointF(3.5, 3.5),
                                  QPointF(3.5, 15.5), QPointF(5.5, 15.5)}));
        break;
    case Icon::save:
        p.drawPolyline(
            QPolygonF({QPointF(3.5, 14), QPointF(3.5, 20), QPointF(20.5, 20), QPointF(20.5, 14)}));
        p.drawLine(QPointF(12, 3.5), QPointF(12, 15));
        p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
        break;
    case Icon::download:
        p.drawLine(QPointF(12, 3.5), QPointF(12, 16));
        p.drawPolyline(QPolygonF({QPointF(6.5, 10.5), QPointF(12, 16), QPointF(17.5, 10.5)}));
        p.drawLine(QPointF(4.5, 20.5), QPointF(19.5, 20.5));
        break;
    case Icon::trash:
        p.drawLine(QPointF(3.5, 6.5), QPointF(20.5, 6.5));
        p.drawPolyline(
            QPolygonF({QPointF(9, 6.5), QPointF(9, 3.5), QPointF(15, 3.5), QPointF(15, 6.5)}));
        p.drawPolyline(QPolygonF(
            {QPointF(5.5, 6.5), QPointF(6.5, 20.5), QPointF(17.5, 20.5), QPointF(18.5, 6.5)}));
        p.drawLine(QPointF(10, 10.5), QPointF(10, 16.5));
        p.drawLine(QPointF(14, 10.5), QPointF(14, 16.5));
        break;
    case Icon::document:
        p.drawPolygon(QPolygonF({QPointF(5.5, 2.5), QPointF(14, 2.5), QPointF(18.5, 7),
                                 QPointF(18.5, 21.5), QPointF(5.5, 21.5)}));
        p.drawLine(QPointF(9, 12), QPointF(15, 12));
        p.drawLine(QPointF(9, 16), QPointF(15, 16));
        break;
    case Icon::receipt:
        p.drawPolygon(QPolygonF({QPointF(5, 2.5), QPointF(19, 2.5), QPointF(19, 21.5),
                                 QPointF(16.5, 20), QPointF(14, 21.5), QPointF(12, 20),
                                 QPointF(10, 21.5), QPointF(7.5, 20), QPointF(5, 21.5)}));
        p.drawLine(QPointF(8.5, 8), QPointF(15.5, 8));
        p.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
        p.drawLine(QPointF(8.5, 16), QPointF(13, 16));
        break;
    case Icon::gear: {
        QPainterPath teeth;
        for (int i = 0; i < 8; ++i) {
            const double a0 = qDegreesToRadians(i * 45.0 - 12.0);
            const double a1 = qDegreesToRadians(i * 45.0 + 12.0);
            const double a2 = qDegreesToRadians(i * 45.0 + 33.0);
            const QPointF outer0(12 + 9.5 * qCos(a0), 12 + 9.5 * qSin(a0));
            const QPointF outer1(12 + 9.5 * qCos(a1), 12 + 9.5 * qSin(a1));
            const QPointF inner(12 + 7 * qCos(a2), 12 + 7 * qSin(a2));
            if (i == 0)
                teeth.moveTo(outer0);
            else
                teeth.lineTo(outer0);
            teeth.lineTo(outer1);
            teeth.lineTo(QPointF(12 + 7 * qCos(a1 + 0.12), 12 + 7 * qSin(a1 + 0.12)));
            teeth.lineTo(inner);
        }
        teeth.closeSubpath();
        pen.width(1.7);
        p.drawPath(teeth);
        p.drawEllipse(QPointF(12, 12), 3, 3);
        break;
    }
    case Icon::list:
        for (double y : {6.0, 12.0, 18.0}) {
            pen.fillCircle(QPointF(4.5, y), 1.3);
            p.drawLine(QPointF(8.5, y), QPointF(20.5, y));
        }
        break;
    case Icon::info:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        pen.fillCircle(QPointF(12, 7.5), 1.2);
        break;
    case Icon::help: {
        p.drawEllipse(QPointF(12, 12), 9, 9);
        QPainterPath hook;
        hook.arcMoveTo(QRectF(9, 6, 6, 6), 160);
        hook.arcTo(QRectF(9, 6, 6, 6), 160, -250);
        hook.lineTo(12, 14);
        p.drawPath(hook);
        pen.fillCircle(QPointF(12, 17.2), 1.2);
        break;
    }
    case Icon::mail:
        p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(3.5, 7), QPointF(12, 13), QPointF(20.5, 7)}));
        break;
    case Icon::shield: {
        QPainterPath shield;
        shield.moveTo(12, 2.5);
        shield.lineTo(19.5, 5.5);
        shield.cubicTo(19.5, 13, 17, 18.5, 12, 21.5);
        shield.cubicTo(7, 18.5, 4.5, 13, 4.5, 5.5);
        shield.closeSubpath();
        p.drawPath(shield);
        break;
    }
    case Icon::logout:
        p.drawPolyline(
            QPolygonF({QPointF(10, 3.5), QPointF(4, 3.5), QPointF(4, 20.5), QPointF(10, 20.5)}));
        p.drawLine(QPointF(9.5, 12), QPointF(20.5, 12));
        p.drawPolyline(QPolygonF({QPointF(16.5, 8), QPointF(20.5, 12), QPointF(16.5, 16)}));
        break;
    case Icon::creditCard:
        p.drawRoundedRect(QRectF(2.5, 5, 19, 14), 2, 2);
        p.drawLine(QPointF(2.5, 9.5), QPointF(21.5, 9.5));
        p.drawLine(QPointF(6, 15), QPointF(10, 15));
        break;
    case Icon::qrCode:
        pen.width(1.6);
        for (QPointF corner : {QPointF(3, 3), QPointF(14, 3), QPointF(3, 14)}) {
            p.drawRect(QRectF(corner, QSizeF(7, 7)));
            p.fillRect(QRectF(corner + QPointF(2.5, 2.5), QSizeF(2, 2)), color);
        }
        p.fillRect(QRectF(14, 14, 3, 3), color);
        p.fillRect(QRectF(18, 18, 3, 3), color);
        p.fillRect(QRectF(18, 14, 3, 2), color);
        p.fillRect(QRectF(14, 19, 2, 2), color);
        break;
    case Icon::devices:
        p.drawRoundedRect(QRectF(2.5, 4.5, 14, 10), 1.5, 1.5);
        p.drawLine(QPointF(5.5, 18.5), QPointF(12, 18.5));
        p.drawRoundedRect(QRectF(15.5, 9.5, 6, 11), 1.5, 1.5);
        break;
    case Icon::check:
        p.drawPolyline(QPolygonF({QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 6.5)}));
        break;
    }
}

class VectorIconEngine final : public QIconEngine {
public:
    VectorIconEngine(Icon icon, QColor color) : icon_(icon), color_(color) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.4);
        paintIcon(*painter, icon_, rect, color);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // QIcon passes the size in device pixels here.
        QPixmap pixmap(size);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), (QSizeF(size) / scale).toSize()), mode, state);
        return pixmap;
    }
    QIconEngine* clone() const override { return new VectorIconEngine(icon_, color_); }

private:
    Icon icon_;
    QColor color_;
};

} // namespace

void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color) {
    const double side = qMin(rect.width(), rect.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    paintOn(painter, icon, color);
    painter.restore();
}

QIcon makeIcon(Icon icon, const QColor& color) {
    return QIcon(new VectorIconEngine(icon, color));
}
