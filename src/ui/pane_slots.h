#pragma once

#include <QWidget>
#include <functional>

class AppController;

// The panes of the key and settings sections. The home screen creates each once; they render
// themselves from the controller's snapshot on every change.
QWidget* createKeyPane(AppController* controller, std::function<void()> done, QWidget* parent);
QWidget* createSettingsPane(AppController* controller, QWidget* parent);
