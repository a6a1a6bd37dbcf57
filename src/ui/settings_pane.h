#pragma once

#include "ui/icons.h"
#include "ui/widgets/buttons.h"

#include <QWidget>
#include <functional>
#include <vector>

class AppController;
class AutostartCard;
class LeakProtectionCard;
class MessageBanner;
class OtherDevicesCard;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class UpdateCard;

// One line of the settings list: an icon and a text, highlighted on hover, run on click.
class SettingsEntry : public ActivatableButton {
    Q_OBJECT
public:
    SettingsEntry(Icon icon, const QString& text, QRgb colour, std::function<void()> action,
                  QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Lit: under the mouse, pressed, or holding the keyboard's focus.
    bool isHighlighted() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    Icon icon_;
    QColor colour_;
    bool hovered_ = false;
};

// The settings section: title, service banners, subscription card, other devices, updates,
// autostart, the entries (logs, help, support, legal pages, logout) and the version line.
// Re-renders from the controller on every change.
class SettingsPane : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPane(AppController* controller, QWidget* parent = nullptr);

    void render();

    std::vector<MessageBanner*> banners() const;
    QWidget* subscriptionCard() const { return subscription_; }
    OtherDevicesCard* devicesCard() const { return devices_; }
    UpdateCard* updateCard() const { return update_; }
    AutostartCard* autostartCard() const { return autostart_; }
    LeakProtectionCard* leakProtectionCard() const { return leakProtection_; }
    // The entry with this text, or null.
    SettingsEntry* entry(const QString& text) const;
    QLabel* versionLine() const { return version_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // The entries' actions.
    void openLogs();
    void confirmLogout();

private:
    AppController* controller_;
    QScrollArea* scroll_;
    QVBoxLayout* bannerColumn_;
    std::vector<MessageBanner*> banners_;
    QWidget* subscription_;
    OtherDevicesCard* devices_;
    UpdateCard* update_;
    AutostartCard* autostart_;
    LeakProtectionCard* leakProtection_;
    std::vector<SettingsEntry*> entries_;
    SettingsEntry* logout_;
    QLabel* version_;
};
