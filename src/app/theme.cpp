#include "app/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

namespace {

constexpr QRgb kSeed = 0xFF7C3AED;

QPalette darkPalette() {
    const QColor seed = QColor::fromRgba(kSeed);
    // Surfaces are the seed's hue, nearly black; text is near white.
    const QColor window = QColor::fromHsl(seed.hslHue(), 40, 18);
    const QColor base = QColor::fromHsl(seed.hslHue(), 40, 12);
    const QColor button = QColor::fromHsl(seed.hslHue(), 35, 28);
    const QColor text = QColor::fromHsl(seed.hslHue(), 20, 235);
    const QColor muted = QColor::fromHsl(seed.hslHue(), 15, 150);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, seed);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, seed.lighter(140));
    p.setColor(QPalette::Disabled, QPalette::Text, muted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    p.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    return p;
}

// The logo when it is installed; until then a drawn mark in the seed colour.
QIcon applicationIcon(const QString& appFolder) {
    const QString logo =
        QDir(appFolder).filePath(QStringLiteral("assets/icon/kestra-head-512.png"));
    if (QFile::exists(logo))
        return QIcon(logo);
    QPixmap pixmap(256, 256);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor::fromRgba(kSeed));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(16, 16, 224, 224));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(88, 88, 80, 80));
    painter.end();
    return QIcon(pixmap);
}

} // namespace

void applyApplicationLook(QApplication& app, const QString& appFolder) {
    QApplication::setApplicationName(QStringLiteral("Q-VPN"));
    QApplication::setApplicationDisplayName(QStringLiteral("Q-VPN"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setPalette(darkPalette());
    if (QFontDatabase::hasFamily(QStringLiteral("Segoe UI"))) {
        QFont font = QApplication::font();
        font.setFamily(QStringLiteral("Segoe UI"));
        QApplication::setFont(font);
    }
    QApplication::setWindowIcon(applicationIcon(appFolder));
    Q_UNUSED(app);
}
