#include "app/home_content.h"

#include "ui/home_screen.h"

QWidget* createHomeScreen(AppController* controller) {
    return new HomeScreen(controller);
}
