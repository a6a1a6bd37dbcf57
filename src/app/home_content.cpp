#include "app/home_content.h"

#include "app/commands.h"
#include "state/app_controller.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

// A plain stand-in for the home screen: the product title and the current status, redrawn
// on every change of the controller.
QWidget* createHomeScreen(AppController* controller) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(QStringLiteral("Q-VPN"), page);
    auto* status = new QLabel(page);
    status->setObjectName(QStringLiteral("statusLabel"));
    layout->addStretch();
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(status, 0, Qt::AlignHCenter);
    layout->addStretch();
    const auto render = [controller, status] {
        status->setText(CommandHandler::statusLabel(controller->state()));
    };
    render();
    QObject::connect(controller, &AppController::changed, status, render);
    return page;
}
