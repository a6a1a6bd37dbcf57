#pragma once

#include <QColor>
#include <QRgb>

// Every colour the screens use, as ARGB values (alpha first). Widgets take colours from here
// only, so the look changes in one place.
namespace palette {

// Window background: a diagonal gradient through three violets, with two soft glows.
constexpr QRgb backgroundTop = 0xFF3B0A78;
constexpr QRgb backgroundMiddle = 0xFF5B1FB8;
constexpr QRgb backgroundBottom = 0xFF7C3AED;
constexpr QRgb glowTopRight = 0x55E879F9;
constexpr QRgb glowBottomLeft = 0x40A78BFA;

// Text and icons on the violet background.
constexpr QRgb white = 0xFFFFFFFF;
constexpr QRgb paleLilac = 0xFFD9CCFF;   // secondary text, rail icons, subtitles
constexpr QRgb lightText = 0xFFF5EEFF;   // banner body text
constexpr QRgb lightRed = 0xFFFECACA;    // error text, logout entry
constexpr QRgb dangerRed = 0xFFFCA5A5;   // no answer, slow ping, danger buttons
constexpr QRgb lightGreen = 0xFF86EFAC;  // fast ping
constexpr QRgb lightAmber = 0xFFFDE68A;  // medium ping, urgent subscription
constexpr QRgb amber = 0xFFFBBF24;       // lightning of automatic entries, update available
constexpr QRgb updateGreen = 0xFF4ADE80; // up to date
constexpr QRgb updateRed = 0xFFF87171;   // update error
constexpr QRgb darkViolet = 0xFF2E1065;  // QR modules and caption
constexpr QRgb pageViolet = 0xFF3B0A78;  // logs page background and bar

// Translucent whites for cards, tiles and tracks.
constexpr QRgb whiteFaint = 0x1FFFFFFF;     // white at 12 %: cards, unselected tiles
constexpr QRgb whiteTile = 0x38FFFFFF;      // selected tile
constexpr QRgb whitePill = 0x33FFFFFF;      // white at 20 %: neutral pill
constexpr QRgb whiteTrack = 0x33FFFFFF;     // progress track
constexpr QRgb whiteBorder = 0x40FFFFFF;    // white at 25 %: ring border
constexpr QRgb whiteRing = 0x14FFFFFF;      // white at 8 %: outer ring disc
constexpr QRgb whiteCloseIcon = 0xB3FFFFFF; // white at 70 %: banner close, flag border
constexpr QRgb sidePanel = 0x1AFFFFFF;      // the side panel card
constexpr QRgb sidePanelBorder = 0x26FFFFFF;
constexpr QRgb railHighlight = 0x2EFFFFFF;   // the rail's highlighted tile
constexpr QRgb badgeBackground = 0x33000000; // ping badge
constexpr QRgb shadow = 0x40000000;

// Light button and chips.
constexpr QRgb buttonText = 0xFF5B21B6;  // bold violet label on white
constexpr int disabledButtonAlpha = 138; // 54 % of 255

// Power ring.
constexpr QRgb ringGlow = 0x88E879F9;
constexpr QRgb ringSymbolDisabled = 0xFFB8B3C7;
constexpr QRgb ringSymbolConnected = 0xFF7C3AED;
constexpr QRgb ringSymbol = 0xFF8B5CF6;
constexpr QRgb ringLabel = 0xFF8E89A0;
constexpr QRgb ringElapsed = 0xFF1E1B2E;
constexpr QRgb ringFaceShadow = 0x33120A2E;

// Status pill backgrounds.
constexpr QRgb pillNeutral = 0x33FFFFFF;
constexpr QRgb pillConnecting = 0xFFD97706;
constexpr QRgb pillConnected = 0xFF22C55E;
constexpr QRgb pillFailed = 0xFFDC2626;

// Message banner gradient.
constexpr QRgb bannerStart = 0xFFC026D3;
constexpr QRgb bannerEnd = 0xFF5B21B6;

// Flags.
constexpr QRgb flagGlobe = 0xFF6D28D9;
constexpr QRgb flagNlRed = 0xFFAE1C28;
constexpr QRgb flagNlBlue = 0xFF21468B;
constexpr QRgb flagDeBlack = 0xFF111111;
constexpr QRgb flagDeRed = 0xFFDD0000;
constexpr QRgb flagDeGold = 0xFFFFCE00;
constexpr QRgb flagRuBlue = 0xFF0039A6;
constexpr QRgb flagRuRed = 0xFFD52B1E;
constexpr QRgb flagFiBlue = 0xFF002F6C;
constexpr QRgb flagSeYellow = 0xFFFECC02;
constexpr QRgb flagSeBlue = 0xFF006AA7;
constexpr QRgb flagEuBlue = 0xFF003399;
constexpr QRgb flagEuStar = 0xFFFFCC00;

// The logo's violet.
constexpr QRgb logoViolet = 0xFF7C3AED;
constexpr QRgb logoVioletDark = 0xFF4C1D95;

inline QColor color(QRgb argb) {
    return QColor::fromRgba(argb);
}

} // namespace palette
