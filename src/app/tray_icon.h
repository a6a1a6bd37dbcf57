#pragma once

#include <QObject>
#include <functional>
#include <memory>

class AppController;
class QAction;
class QMenu;
class QSystemTrayIcon;

// The tray icon kept while the program runs (Linux): a click brings the window forward; the
// menu switches the VPN on or off and quits.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(AppController* controller, std::function<void()> activate, std::function<void()> quit,
             QObject* parent = nullptr);
    ~TrayIcon() override;
    void hide();

private:
    void render();

    AppController* controller_;
    std::function<void()> activate_;
    std::unique_ptr<QMenu> menu_;
    QAction* toggle_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
};
