#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QSystemTrayIcon;
class QWidget;

// Desktop notifications for service messages: a tray icon (added on the first notification,
// removed by dispose()) showing a balloon, and the main window's taskbar entry flashing until
// the window comes forward. A click on the icon or the balloon brings the window forward.
// Everything runs on the GUI thread.
class Notifier : public QObject {
    Q_OBJECT
public:
    // What the desktop offers; replaced in tests, where the offscreen platform has no tray.
    struct Desktop {
        std::function<bool()> trayAvailable;
        std::function<bool()> messagesSupported;
        static Desktop system();
    };

    // The texts of lastResult().
    static const QString kOk;            // "ok"
    static const QString kNoWindow;      // "окно не найдено"
    static const QString kAddRefused;    // "NIM_ADD отклонён"
    static const QString kModifyRefused; // "NIM_MODIFY отклонён"

    // Limits of the balloon's texts in UTF-16 units, as the Windows shell takes them.
    static constexpr int kTooltipUnits = 127;
    static constexpr int kTitleUnits = 63;
    static constexpr int kTextUnits = 255;

    // `icon` empty: the application's window icon.
    explicit Notifier(QWidget* window, QIcon icon = {}, Desktop desktop = Desktop::system(),
                      QObject* parent = nullptr);
    ~Notifier() override;

    // Shows one notification. True when the balloon was handed to the desktop; lastResult()
    // tells why not otherwise.
    virtual bool notify(const QString& title, const QString& text);
    QString lastResult() const { return lastResult_; }
    // Removes the tray icon if it was added.
    void dispose();

    bool iconAdded() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    // The texts of the last balloon, after cutting.
    QString lastBalloonTitle() const { return balloonTitle_; }
    QString lastBalloonText() const { return balloonText_; }

    // At most `units` UTF-16 units of `text`, never ending inside a surrogate pair.
    static QString cut(const QString& text, int units);

private:
    void bringWindowForward();
    QIcon icon() const;

    QPointer<QWidget> window_;
    QIcon icon_;
    Desktop desktop_;
    QString title_;
    QSystemTrayIcon* tray_ = nullptr;
    QString lastResult_;
    QString balloonTitle_;
    QString balloonText_;
};
