#pragma once

// Sizes in logical pixels. Qt scales them for 150 % and 200 % displays.
namespace metrics {

// Home screen.
constexpr int wideThreshold = 760; // from this width the wide layout is used
constexpr int railWidth = 76;
constexpr int sidePanelWidth = 400;
constexpr int sidePanelMargin = 12;
constexpr int sidePanelRadius = 24;
constexpr int logoSize = 48;
constexpr int logoRadius = 12;
constexpr int railItemSize = 52;
constexpr int railIconSize = 24;
constexpr int railBarWidth = 3;
constexpr int railBarHeight = 22;
constexpr int navBarHeight = 64;
constexpr int glowDiameter = 520;

// Power pane.
constexpr int ringMax = 320;
constexpr int ringSideMargin = 40; // ring = min(W - 40, 0.52 H, 320)
constexpr double ringHeightShare = 0.52;
constexpr int paneSpacing = 12;
constexpr int serverFlagSize = 46;
constexpr int trafficMaxWidth = 360;
constexpr int pillHeight = 34;
constexpr int pillIconGap = 7;

// Cards and lists.
constexpr int cardRadius = 18;
constexpr int cardPadding = 16;
constexpr int tileRadius = 14;
constexpr int tileHeight = 62;
constexpr int tileSpacing = 6;
constexpr int tileFlagSize = 32;
constexpr int tileSelectedBar = 4;
constexpr int progressBarHeight = 6;
constexpr int chipGap = 8;
constexpr int buttonHeight = 40;
constexpr int buttonRadius = 12;
constexpr int iconButtonSize = 36;
constexpr int emptyIconSize = 40;

} // namespace metrics
