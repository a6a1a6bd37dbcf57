#include "platform/notifier.h"

#include "core/app_info.h"

#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

const QString Notifier::kOk = QStringLiteral("ok");
const QString Notifier::kNoWindow = QStringLiteral("окно не найдено");
const QString Notifier::kAddRefused = QStringLiteral("NIM_ADD отклонён");
const QString Notifier::kModifyRefused = QStringLiteral("NIM_MODIFY отклонён");

Notifier::Desktop Notifier::Desktop::system() {
    return Desktop{&QSystemTrayIcon::isSystemTrayAvailable, &QSystemTrayIcon::supportsMessages};
}

Notifier::Notifier(QWidget* window, QIcon icon, Desktop desktop, QObject* parent)
    : QObject(parent), window_(window), icon_(std::move(icon)), desktop_(std::move(desktop)),
      title_(QString::fromUtf8(appinfo::kProductTitle)) {}

Notifier::~Notifier() {
    dispose();
}

QString Notifier::cut(const QString& text, int units) {
    if (text.size() <= units)
        return text;
    QString result = text.left(units);
    if (!result.isEmpty() && result.back().isHighSurrogate())
        result.chop(1);
    return result;
}

QIcon Notifier::icon() const {
    if (!icon_.isNull())
        return icon_;
    if (!QApplication::windowIcon().isNull())
        return QApplication::windowIcon();
    return QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
}

bool Notifier::notify(const QString& title, const QString& text) {
    if (!window_) {
        lastResult_ = kNoWindow;
        return false;
    }
    if (!tray_) {
        if (!desktop_.trayAvailable()) {
            lastResult_ = kAddRefused;
            return false;
        }
        tray_ = new QSystemTrayIcon(icon(), this);
        tray_->setToolTip(cut(title_, kTooltipUnits));
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason != QSystemTrayIcon::Context)
                        bringWindowForward();
                });
        connect(tray_, &QSystemTrayIcon::messageClicked, this, &Notifier::bringWindowForward);
        tray_->show();
    }
    bool shown = false;
    if (desktop_.messagesSupported()) {
        balloonTitle_ = cut(title, kTitleUnits);
        balloonText_ = text.isEmpty() ? QStringLiteral(" ") : cut(text, kTextUnits);
        tray_->showMessage(balloonTitle_, balloonText_, icon());
        shown = true;
    }
    lastResult_ = shown ? kOk : kModifyRefused;
    // Flashes the taskbar entry until the window is activated.
    QApplication::alert(window_, 0);
    return shown;
}

void Notifier::dispose() {
    if (!tray_)
        return;
    tray_->hide();
    delete tray_;
    tray_ = nullptr;
}

void Notifier::bringWindowForward() {
    if (!window_)
        return;
    if (window_->isMinimized())
        window_->showNormal();
    else
        window_->show();
    window_->raise();
    window_->activateWindow();
}
