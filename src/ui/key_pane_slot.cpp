#include "ui/key_pane.h"
#include "ui/pane_slots.h"

QWidget* createKeyPane(AppController* controller, std::function<void()> done, QWidget* parent) {
    return new KeyPane(controller, std::move(done), nullptr, parent);
}
