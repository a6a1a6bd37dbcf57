#pragma once

class QString;
class QWidget;

// What a screen reader says about a widget drawn by our own code: its name (the widget's
// accessibleName) and its value, the text that changes with the state ("ОТКЛЮЧЁН", "290
// ₽", "VPN подключён 00:00:31"). Qt's interfaces for buttons and plain widgets report no
// value, so widgets given one here get an interface of ours: the widget's role (a button stays a
// button that can be pressed, a switch a checkable one), its name, and the value.
//
// Call it in the widget's constructor, before anything asks for the widget's interface, and
// again whenever the value changes (readers are told).
void setAccessibleValue(QWidget* widget, const QString& value);
