#pragma once

#include "ui/icons.h"

#include <QAbstractButton>
#include <functional>

class QVariantAnimation;

// A button drawn by its own paintEvent that also reacts to Enter and Return (Space is
// QAbstractButton's own) and shows a hand pointer while it can be pressed.
class ActivatableButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ActivatableButton(QWidget* parent = nullptr);

    // The press action; none disables the button (it then ignores clicks and keys).
    void setAction(std::function<void()> action);
    bool hasAction() const { return static_cast<bool>(action_); }

    // The focus ring is drawn only for focus that came from the keyboard.
    bool showsFocus() const { return hasFocus() && keyboardFocus_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void updateCursor();
    bool keyboardFocus_ = false;
    std::function<void()> action_;
};

// The application's white push button: a white rounded button with its label in bold violet.
// Without an action it is drawn at 54 % white and ignores clicks.
class LightButton : public ActivatableButton {
    Q_OBJECT
public:
    explicit LightButton(const QString& label, std::function<void()> action = {},
                         QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A round icon button with a tooltip; optionally shows a small spinner instead of its icon.
class IconButton : public ActivatableButton {
    Q_OBJECT
public:
    IconButton(Icon icon, const QString& tooltip, QWidget* parent = nullptr);
    void setIconColor(const QColor& color);
    void setBordered(bool bordered);
    void setSpinning(bool spinning);
    bool isSpinning() const { return spinning_; }
    Icon iconKind() const { return icon_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Icon icon_;
    QColor color_;
    bool bordered_ = false;
    bool spinning_ = false;
    bool hovered_ = false;
    QVariantAnimation* spin_ = nullptr;
};

// Paints a circular progress spinner: an arc of a quarter turn and a half, rotated by phase
// (0..1), inside rect.
void paintSpinner(QPainter& painter, const QRectF& rect, double phase, const QColor& color,
                  double lineWidth);
