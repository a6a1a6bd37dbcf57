#pragma once

class QAbstractScrollArea;
class QScrollArea;
class QString;
class QWidget;

// Scrolling areas that show the window's own background through them.
//
// Neither the viewport nor the content may fill a background, and neither may claim to paint
// opaquely: Qt never repaints what lies behind a widget that claims it, so the previous pane, an
// earlier scroll position or a widget moved away by a resize would stay on the display.
// (QScrollArea::setWidget turns background filling on, and a widget marked translucent skips
// that filling while still counting as opaque: together they left exactly such a region.)

// Sets `content` as the area's scrolling widget, see-through, with the thin scroll bar.
void setSeeThroughContent(QScrollArea* area, QWidget* content);
// A list, text area or scroll area that draws on the window's background: no frame, no filled
// viewport, the thin scroll bar. `extraStyle` is added to the area's style sheet.
void makeSeeThrough(QAbstractScrollArea* area, const QString& extraStyle);
