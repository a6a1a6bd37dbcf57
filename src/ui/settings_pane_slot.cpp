#include "ui/pane_slots.h"

#include <QLabel>
#include <QVBoxLayout>

// Placeholder until the settings pane lands: the section still exists and can be navigated to.
QWidget* createSettingsPane(AppController*, QWidget* parent) {
    auto* pane = new QWidget(parent);
    pane->setAccessibleName(QStringLiteral("Настройки"));
    auto* layout = new QVBoxLayout(pane);
    auto* title = new QLabel(QStringLiteral("Настройки"), pane);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: 800"));
    layout->addWidget(title);
    layout->addStretch();
    return pane;
}
