#include "ui/pane_slots.h"
#include "ui/settings_pane.h"

QWidget* createSettingsPane(AppController* controller, QWidget* parent) {
    return new SettingsPane(controller, parent);
}
