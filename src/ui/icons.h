#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

// The application's icons, drawn as vector paths on a 24 x 24 grid and scaled to any size, so
// they stay crisp at every display scale.
enum class Icon {
    power,
    globe,
    globeOff, // crossed out: no servers
    key,
    keyOff, // crossed out: no key
    addBox, // the key section
    lockOpen,
    lockClosed,
    lockClock, // subscription ended
    cloudOff,
    sync,    // circular arrows: connecting
    speed,   // speedometer: ping
    refresh, // circular arrow: reload
    chevronRight,
    chevronLeft,
    bolt, // lightning: automatic entries
    close,
    arrowDownCircle, // received
    arrowUpCircle,   // sent
    copy,
    save, // download into a tray
    trash,
    document,
    receipt, // logs
    gear,
    list,
    download,
    info,
    help, // question mark in a circle
    mail,
    shield,
    logout,
    creditCard,
    qrCode,
    devices,
    check,
};

// Paints the icon into the rect (kept square and centred) with the colour.
void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color);

// A QIcon that paints the vector icon at whatever size and pixel ratio it is asked for.
QIcon makeIcon(Icon icon, const QColor& color);
