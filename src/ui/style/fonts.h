#pragma once

#include <QFont>

// The interface font ("Segoe UI" where installed, else the platform's sans font that covers
// Cyrillic) and the monospace font ("Consolas", else the platform's monospace).
namespace fonts {

QString uiFamily();
QString monoFamily();

// A font of the interface family at a pixel size and weight.
QFont ui(double pixelSize, QFont::Weight weight = QFont::Normal);
QFont mono(double pixelSize, QFont::Weight weight = QFont::Normal);

// Common sizes.
constexpr double small = 12;
constexpr double body = 14;
constexpr double large = 18;
constexpr double title = 22;

} // namespace fonts
