#pragma once

class AppController;
class QWidget;

// The content of the main window for `controller`.
QWidget* createHomeScreen(AppController* controller);
