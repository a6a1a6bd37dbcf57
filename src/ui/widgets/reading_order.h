#pragma once

#include <QList>

class QWidget;

// Keyboard order by what the eye reads: the stops under a root, top to bottom by lines and
// left to right within a line, whatever order the widgets were created in.

// The visible, enabled widgets under `root` that Tab can reach, in reading order. A widget
// belongs to the line of the one before it when their vertical spans overlap by half of the
// smaller one.
QList<QWidget*> focusStopsInReadingOrder(QWidget* root);

// Moves the focus from the current focus widget to the next (or previous) of `stops`,
// wrapping around; from outside them to the first (or last). Scrolls the stop into view.
// False when there are no stops.
bool moveFocusAlong(const QList<QWidget*>& stops, bool next);
