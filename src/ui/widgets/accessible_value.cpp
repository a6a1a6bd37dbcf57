#include "ui/widgets/accessible_value.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QVariant>
#include <QWidget>

namespace {

constexpr const char* kValueProperty = "qvpnAccessibleValue";

class ValuedWidget : public QAccessibleWidget {
public:
    explicit ValuedWidget(QWidget* widget)
        : QAccessibleWidget(widget, roleOf(widget)),
          button_(qobject_cast<QAbstractButton*>(widget)) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return widget()->property(kValueProperty).toString();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (button_ && button_->isCheckable()) {
            s.checkable = true;
            s.checked = button_->isChecked();
        }
        return s;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (button_ && button_->isEnabled())
            names.prepend(button_->isCheckable() ? toggleAction() : pressAction());
        return names;
    }

    void doAction(const QString& action) override {
        if (button_ && button_->isEnabled() &&
            (action == pressAction() || action == toggleAction()))
            button_->click();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    static QAccessible::Role roleOf(QWidget* widget) {
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            return button->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
        return QAccessible::StaticText;
    }
    QAbstractButton* button_;
};

QAccessibleInterface* valuedWidgets(const QString&, QObject* object) {
    if (!object || !object->isWidgetType() || !object->property(kValueProperty).isValid())
        return nullptr;
    return new ValuedWidget(static_cast<QWidget*>(object));
}

} // namespace

void setAccessibleValue(QWidget* widget, const QString& value) {
    static const bool installed = [] {
        QAccessible::installFactory(valuedWidgets);
        return true;
    }();
    Q_UNUSED(installed);
    const QVariant before = widget->property(kValueProperty);
    if (before.isValid() && before.toString() == value)
        return;
    widget->setProperty(kValueProperty, value);
    if (!before.isValid()) {
        // Qt builds and keeps a widget's interface at its first accessibility event, which
        // base constructors already send (a button's enabled state, its text): that one, made
        // before the value existed, gives way to ours.
        QAccessibleInterface* kept = QAccessible::queryAccessibleInterface(widget);
        if (kept && !dynamic_cast<ValuedWidget*>(kept))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(kept));
        return;
    }
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(widget, value);
        QAccessible::updateAccessibility(&event);
    }
}
