#include "ui/pane_slots.h"

#include <QLabel>
#include <QVBoxLayout>

// Placeholder until the key pane lands: the section still exists and can be navigated to.
QWidget* createKeyPane(AppController*, std::function<void()>, QWidget* parent) {
    auto* pane = new QWidget(parent);
    pane->setAccessibleName(QStringLiteral("Ключ доступа"));
    auto* layout = new QVBoxLayout(pane);
    auto* title = new QLabel(QStringLiteral("Ключ доступа"), pane);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: 800"));
    layout->addWidget(title);
    layout->addStretch();
    return pane;
}
