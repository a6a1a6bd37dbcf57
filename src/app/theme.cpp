#include "app/theme.h"

#include "ui/logo.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QLocale>
#include <QPalette>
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

} // namespace

void applyApplicationLook(QApplication& app) {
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
    QApplication::setWindowIcon(appIcon());
    Q_UNUSED(app);
}
