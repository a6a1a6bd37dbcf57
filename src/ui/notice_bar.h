#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>

class QLabel;
class QTimer;

// A transient message at the bottom of a host widget (the main window, or a pushed page):
// a dark rounded bar with white text, hidden again after its duration. A new message replaces
// the one shown.
class NoticeBar : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultDuration{4000};

    // Shows `text` at the bottom of `host` (created on first use, then reused).
    static NoticeBar* show(QWidget* host, const QString& text,
                           std::chrono::milliseconds duration = defaultDuration);
    // The bar of `host`, if one was ever shown there.
    static NoticeBar* of(QWidget* host);

    QString text() const;
    QTimer* timer() const { return timer_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit NoticeBar(QWidget* host);
    void place();
    QLabel* label_;
    QTimer* timer_;
};

// The notice at the bottom of the main window that `context` belongs to.
void showWindowNotice(QWidget* context, const QString& text);
