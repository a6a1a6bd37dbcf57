#pragma once

#include "ui/icons.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QWidget>
#include <vector>

class QVariantAnimation;

// One item of the rail or of the bottom bar: an icon (and, in the bar, a caption).
class NavItem : public QAbstractButton {
    Q_OBJECT
public:
    NavItem(Icon icon, const QString& name, bool captioned, QWidget* parent = nullptr);
    void setCurrent(bool current);
    bool isCurrent() const { return current_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool keyboardFocus_ = false;
    Icon icon_;
    bool captioned_;
    bool current_ = false;
};

// The wide layout's rail: the logo and three items (servers, key, settings) with tooltips.
// The current item has a light tile that slides to it, a white icon and a white bar.
class NavRail : public QWidget {
    Q_OBJECT
public:
    explicit NavRail(QWidget* parent = nullptr);
    // 0 servers, 1 key, 2 settings.
    void setCurrent(int index);
    int current() const { return current_; }
    NavItem* item(int index) const { return items_.at(index); }

Q_SIGNALS:
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double itemTop(int index) const;
    std::vector<NavItem*> items_;
    QPixmap logo_;
    int current_ = -1;
    QVariantAnimation* slide_;
};

// The narrow layout's bottom bar with four destinations: VPN, servers, key, settings.
class NavBar : public QWidget {
    Q_OBJECT
public:
    explicit NavBar(QWidget* parent = nullptr);
    void setCurrent(int index);
    int current() const { return current_; }
    NavItem* item(int index) const { return items_.at(index); }

Q_SIGNALS:
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<NavItem*> items_;
    int current_ = -1;
};

// The application's logo (rounded square picture), loaded from the resources.
QPixmap appLogo(int size, double devicePixelRatio);
