#include "ui/widgets/flag.h"

#include "ui/icons.h"
#include "ui/style/palette.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QtMath>

FlagDrawing flagDrawing(const QString& code) {
    if (code == QLatin1String("NL") || code == QLatin1String("DE") || code == QLatin1String("RU"))
        return FlagDrawing::stripes;
    if (code == QLatin1String("FI") || code == QLatin1String("SE"))
        return FlagDrawing::nordicCross;
    if (code == QLatin1String("EU"))
        return FlagDrawing::euStars;
    return FlagDrawing::globe;
}

void paintStripes(QPainter& painter, const QRectF& rect, std::initializer_list<QRgb> colours) {
    const double band = rect.height() / double(colours.size());
    int i = 0;
    for (QRgb colour : colours) {
        // Bands overlap by a hair so no background shows between them when antialiased.
        painter.fillRect(QRectF(rect.left(), rect.top() + i * band, rect.width(), band + 0.5),
                         palette::color(colour));
        ++i;
    }
}

void paintNordicCross(QPainter& painter, const QRectF& rect, QRgb cross, QRgb background) {
    const double w = rect.width(), h = rect.height();
    painter.fillRect(rect, palette::color(background));
    painter.fillRect(QRectF(rect.left() + 0.28 * w, rect.top(), 0.20 * w, h),
                     palette::color(cross));
    painter.fillRect(QRectF(rect.left(), rect.top() + 0.4 * h, w, 0.2 * h), palette::color(cross));
}

void paintEuStars(QPainter& painter, const QRectF& rect) {
    const double w = rect.width();
    const QPointF centre = rect.center();
    painter.fillRect(rect, palette::color(palette::flagEuBlue));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::color(palette::flagEuStar));
    for (int i = 0; i < 12; ++i) {
        const double theta = i * M_PI / 6;
        const QPointF star(centre.x() + 0.3 * w * qCos(theta), centre.y() + 0.3 * w * qSin(theta));
        QPolygonF points;
        for (int j = 0; j < 10; ++j) {
            const double phi = j * M_PI / 5 - M_PI / 2;
            const double radius = (j % 2 == 0) ? 0.055 * w : 0.45 * 0.055 * w;
            points << QPointF(star.x() + radius * qCos(phi), star.y() + radius * qSin(phi));
        }
        painter.drawPolygon(points);
    }
    painter.restore();
}

void paintFlag(QPainter& painter, const QRectF& square, const QString& code) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double d = qMin(square.width(), square.height());
    const QRectF box(square.center().x() - d / 2, square.center().y() - d / 2, d, d);

    // A small drop shadow under the circle.
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::color(palette::shadow));
    painter.drawEllipse(box.translated(0, qMax(1.0, d / 32)));

    QPainterPath circle;
    circle.addEllipse(box);
    painter.setClipPath(circle);
    if (code == QLatin1String("NL"))
        paintStripes(painter, box, {palette::flagNlRed, palette::white, palette::flagNlBlue});
    else if (code == QLatin1String("DE"))
        paintStripes(painter, box, {palette::flagDeBlack, palette::flagDeRed, palette::flagDeGold});
    else if (code == QLatin1String("RU"))
        paintStripes(painter, box, {palette::white, palette::flagRuBlue, palette::flagRuRed});
    else if (code == QLatin1String("FI"))
        paintNordicCross(painter, box, palette::flagFiBlue, palette::white);
    else if (code == QLatin1String("SE"))
        paintNordicCross(painter, box, palette::flagSeYellow, palette::flagSeBlue);
    else if (code == QLatin1String("EU"))
        paintEuStars(painter, box);
    else {
        painter.fillRect(box, palette::color(palette::flagGlobe));
        const double icon = 0.7 * d;
        paintIcon(painter, Icon::globe,
                  QRectF(box.center().x() - icon / 2, box.center().y() - icon / 2, icon, icon),
                  palette::color(palette::white));
    }
    painter.setClipping(false);
    painter.setPen(QPen(palette::color(palette::whiteCloseIcon), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
    painter.restore();
}

void paintFlagCached(QPainter& painter, const QRectF& square, const QString& code) {
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The flag's shadow reaches below the square: the kept pixmap has room for it.
    const QSize size(qCeil(square.width()), qCeil(square.height()) + 2);
    const QString key = QStringLiteral("qvpn-flag:%1:%2x%3@%4")
                            .arg(code)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(ratio);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = QPixmap(size * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter layer(&pixmap);
        paintFlag(layer, QRectF(QPointF(0, 0), square.size()), code);
        layer.end();
        QPixmapCache::insert(key, pixmap);
    }
    painter.drawPixmap(square.topLeft(), pixmap);
}

Flag::Flag(const QString& code, int diameter, QWidget* parent)
    : QWidget(parent), code_(code), diameter_(diameter) {
    setFixedSize(diameter + 2, diameter + 2);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Flag::setCode(const QString& code) {
    if (code == code_)
        return;
    code_ = code;
    update();
}

QSize Flag::sizeHint() const {
    return QSize(diameter_ + 2, diameter_ + 2);
}

void Flag::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintFlag(p, QRectF(1, 0, diameter_, diameter_), code_);
}
