#pragma once

#include <QDateTime>
#include <QWidget>
#include <functional>

class QTimer;

// Holds one content widget and redraws it every 30 seconds (and whenever refresh() is called)
// by calling the content function with the clock's current time.
class Ticking : public QWidget {
    Q_OBJECT
public:
    Ticking(std::function<QDateTime()> clock, std::function<void(const QDateTime&)> content,
            QWidget* parent = nullptr);

    // Places the widget the content function draws; the holder follows its visibility.
    void setContent(QWidget* widget);
    void refresh();
    QTimer* timer() const { return timer_; }

private:
    std::function<QDateTime()> clock_;
    std::function<void(const QDateTime&)> content_;
    QWidget* child_ = nullptr;
    QTimer* timer_;
};
