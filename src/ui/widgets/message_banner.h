#pragma once

#include "core/app_api.h"

#include <QWidget>

class AppController;
class IconButton;
class LightButton;
class QLabel;

// A service message: title, optional text, an optional action button and a close control
// that dismisses the message through the controller.
class MessageBanner : public QWidget {
    Q_OBJECT
public:
    explicit MessageBanner(AppController* controller, QWidget* parent = nullptr);

    void setMessage(const AppMessage& message);
    const AppMessage& message() const { return message_; }

    // The button's action: the tariff dialog for "renew" (with the message's days), the
    // browser for "url"; nothing otherwise.
    void _act();

    LightButton* actionButton() const { return button_; }
    IconButton* closeButton() const { return close_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppController* controller_;
    AppMessage message_;
    QLabel* title_;
    QLabel* text_;
    LightButton* button_;
    IconButton* close_;
};
