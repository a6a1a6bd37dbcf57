#include "ui/logo.h"

#include "ui/style/palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

QImage drawLogo(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 512.0, size / 512.0);
    p.setPen(Qt::NoPen);

    const QColor violet = palette::color(palette::logoViolet);
    const QColor deep = palette::color(palette::logoVioletDark);
    const QColor lilac = palette::color(palette::paleLilac);

    // Head and nape: a rounded crown sweeping back into the neck, facing right.
    QPainterPath head;
    head.moveTo(118, 462);
    head.cubicTo(96, 380, 92, 280, 128, 200);
    head.cubicTo(166, 116, 250, 70, 334, 82);
    head.cubicTo(396, 90, 438, 132, 452, 186);
    head.lineTo(470, 236); // brow over the beak
    head.cubicTo(430, 262, 404, 300, 392, 352);
    head.cubicTo(380, 404, 352, 446, 318, 470);
    head.closeSubpath();
    QLinearGradient body(QPointF(120, 90), QPointF(420, 470));
    body.setColorAt(0, violet.lighter(118));
    body.setColorAt(0.55, violet);
    body.setColorAt(1, deep);
    p.setBrush(body);
    p.drawPath(head);

    // Hooked beak.
    QPainterPath beak;
    beak.moveTo(440, 196);
    beak.cubicTo(478, 198, 500, 226, 496, 262);
    beak.cubicTo(494, 280, 486, 294, 474, 304);
    beak.cubicTo(478, 284, 470, 268, 452, 262);
    beak.lineTo(420, 262);
    beak.cubicTo(418, 236, 424, 212, 440, 196);
    beak.closeSubpath();
    p.setBrush(deep);
    p.drawPath(beak);
    // The cere: a light band where the beak meets the head.
    QPainterPath cere;
    cere.moveTo(432, 200);
    cere.cubicTo(444, 210, 446, 236, 436, 262);
    cere.lineTo(418, 262);
    cere.cubicTo(416, 236, 420, 214, 432, 200);
    p.setBrush(lilac);
    p.drawPath(cere);

    // Pale cheek under the eye.
    QPainterPath cheek;
    cheek.moveTo(250, 250);
    cheek.cubicTo(300, 236, 380, 250, 404, 290);
    cheek.cubicTo(392, 360, 356, 420, 300, 452);
    cheek.cubicTo(262, 400, 236, 320, 250, 250);
    p.setBrush(QColor(255, 255, 255, 210));
    p.drawPath(cheek);

    // The kestrel's dark "tear" stripe down from the eye, and the moustache behind it.
    QPainterPath tear;
    tear.moveTo(338, 214);
    tear.cubicTo(362, 250, 356, 320, 330, 388);
    tear.cubicTo(318, 348, 304, 282, 310, 226);
    tear.closeSubpath();
    p.setBrush(deep);
    p.drawPath(tear);
    QPainterPath whisker;
    whisker.moveTo(232, 250);
    whisker.cubicTo(246, 300, 244, 360, 222, 420);
    whisker.cubicTo(206, 370, 204, 300, 214, 256);
    whisker.closeSubpath();
    p.setBrush(QColor(deep.red(), deep.green(), deep.blue(), 200));
    p.drawPath(whisker);

    // Eye: a lilac ring, dark pupil and a white glint.
    p.setBrush(lilac);
    p.drawEllipse(QPointF(360, 186), 38, 38);
    p.setBrush(palette::color(palette::darkViolet));
    p.drawEllipse(QPointF(364, 186), 26, 26);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(374, 176), 8, 8);

    // Crown highlight.
    QPainterPath crown;
    crown.moveTo(170, 168);
    crown.cubicTo(208, 116, 272, 92, 330, 98);
    crown.cubicTo(272, 112, 218, 140, 182, 188);
    crown.closeSubpath();
    p.setBrush(QColor(255, 255, 255, 70));
    p.drawPath(crown);
    return image;
}

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 32, 64})
        icon.addPixmap(QPixmap::fromImage(drawLogo(size)));
    return icon;
}
