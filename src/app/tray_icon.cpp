#include "app/tray_icon.h"

#include "state/app_controller.h"

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

TrayIcon::TrayIcon(AppController* controller, std::function<void()> activate,
                   std::function<void()> quit, QObject* parent)
    : QObject(parent), controller_(controller), activate_(std::move(activate)),
      menu_(std::make_unique<QMenu>()) {
    toggle_ = menu_->addAction(QString());
    // Guarded from the start: a pointer taken only when the menu is used could already point
    // to a destroyed controller.
    connect(toggle_, &QAction::triggered, this, [guarded = QPointer<AppController>(controller)] {
        auto toggling = [](QPointer<AppController> c) -> QCoro::Task<> {
            if (c)
                co_await c->toggle();
        }(guarded);
        Q_UNUSED(toggling);
    });
    menu_->addSeparator();
    QAction* exit = menu_->addAction(QStringLiteral("Выход"));
    connect(exit, &QAction::triggered, this, [quit] { quit(); });

    icon_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
            activate_();
    });
    connect(controller_, &AppController::changed, this, &TrayIcon::render);
    render();
    icon_->show();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::hide() {
    icon_->hide();
}

void TrayIcon::render() {
    const bool on = controller_->wantConnected();
    const VpnStatus status = controller_->state().status;
    toggle_->setText(on ? QStringLiteral("Отключить") : QStringLiteral("Подключить"));
    toggle_->setEnabled(status != VpnStatus::noKey && status != VpnStatus::expired);
    icon_->setToolTip(QStringLiteral("Q-VPN — ") + statusWords(controller_->state().status));
}
