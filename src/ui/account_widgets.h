#pragma once

#include "ui/widgets/buttons.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <functional>

class QVBoxLayout;
class QVariantAnimation;

// A modal dialog drawn over the whole window: a dark scrim and a rounded violet card in the
// middle. A click on the scrim outside the card, or Escape, closes it with "no" (rejected).
class ModalSheet : public QDialog {
    Q_OBJECT
public:
    ModalSheet(QWidget* parent, int maxCardWidth);

    QWidget* card() const { return card_; }
    // The card's column, where the content goes.
    QVBoxLayout* column() const { return column_; }
    QRect cardRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followParent();
    QWidget* card_;
    QVBoxLayout* column_;
    int maxCardWidth_;
};

// A text link: underlined white while it has an action and is enabled, plain pale lilac when
// disabled.
class TextLink : public ActivatableButton {
    Q_OBJECT
public:
    TextLink(const QString& text, std::function<void()> action, QWidget* parent = nullptr);
    void setLabel(const QString& text);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The error line under a form: light red, wrapped, hidden while empty.
class ErrorLine : public QLabel {
    Q_OBJECT
public:
    explicit ErrorLine(QWidget* parent = nullptr);
    void set(const std::optional<QString>& error);
};

// A small circular progress indicator that turns while shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int side, QWidget* parent = nullptr, QColor colour = Qt::white);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* turn_;
    QColor colour_;
};

namespace accountui {

// Labels in the shared styles of the account screens.
QLabel* heading(const QString& text, QWidget* parent, double size = 20);
QLabel* body(const QString& text, QWidget* parent);
// The e-mail and code fields of the login forms.
QLineEdit* emailField(QWidget* parent);
QLineEdit* codeField(QWidget* parent);

// Asks "Выйти из аккаунта?" as a modal dialog over `parent`; `onYes` runs only when the user
// chooses "Выйти". Returns the dialog (deleted when closed).
ModalSheet* askSignOut(QWidget* parent, std::function<void()> onYes);
// The troubleshooting help: no buttons, closed by a click outside it or Escape.
ModalSheet* showTroubleshooting(QWidget* parent);

extern const char* const troubleshootingText;

} // namespace accountui
