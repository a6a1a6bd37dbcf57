#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QWidget>
#include <functional>

class AppController;
class LightButton;
class QLabel;
class QProgressBar;
class IconButton;

// A switch that shows a value it is given and asks for the other one when clicked: it never
// moves by itself, so it shows the new position only once the controller's field changed.
class Toggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit Toggle(std::function<void(bool)> onFlip, QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }
    QSize sizeHint() const override { return QSize(44, 26); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}

private:
    std::function<void(bool)> onFlip_;
    bool on_ = false;
};

// The modules of a QR code (level L, the smallest version that fits), true for dark; an empty
// list when the text cannot be encoded.
std::vector<std::vector<bool>> qrModules(const QString& text);

// A square QR code drawn with square dark-violet modules and no margin.
class QrCode : public QWidget {
    Q_OBJECT
public:
    QrCode(const QString& text, int side, QWidget* parent = nullptr);
    int modulesPerSide() const { return static_cast<int>(modules_.size()); }
    bool dark(int row, int column) const { return modules_[row][column]; }
    QSize sizeHint() const override { return QSize(side_, side_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::vector<bool>> modules_;
    int side_;
};

// A translucent rounded card, the background of the settings cards.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// "Обновление": version, auto-update switch, status line, progress while downloading, and
// the check / install button.
class UpdateCard : public SettingsCard {
    Q_OBJECT
public:
    explicit UpdateCard(AppController* controller, QWidget* parent = nullptr);
    void render();

    QString statusText() const;
    QColor dotColor() const { return dot_; }
    Toggle* autoSwitch() const { return auto_; }
    QProgressBar* progressBar() const { return progress_; }
    LightButton* button() const { return button_; }

private:
    AppController* controller_;
    Toggle* auto_;
    QLabel* version_;
    QWidget* dotWidget_;
    QLabel* status_;
    QProgressBar* progress_;
    LightButton* button_;
    QColor dot_;
};

// "Запускать вместе с Windows" ("Запускать при входе в систему" on other systems) with its
// switch, disabled while the task is being changed.
class AutostartCard : public SettingsCard {
    Q_OBJECT
public:
    explicit AutostartCard(AppController* controller, QWidget* parent = nullptr);
    // The card's title on `platform` (the controller's platform name).
    static QString autostartTitle(const QString& platform);
    void render();
    Toggle* toggle() const { return toggle_; }

private:
    AppController* controller_;
    Toggle* toggle_;
};

// "Защита от утечек": what the protection covers, and the one switch it has, "Разрешить
// локальную сеть". Nothing here turns the protection itself off.
class LeakProtectionCard : public SettingsCard {
    Q_OBJECT
public:
    explicit LeakProtectionCard(AppController* controller, QWidget* parent = nullptr);
    void render();
    Toggle* toggle() const { return toggle_; }

private:
    AppController* controller_;
    Toggle* toggle_;
};

// "Войти на другом устройстве": the download link, the account's e-mail with a copy button,
// and the QR code of the downloads page.
class OtherDevicesCard : public SettingsCard {
    Q_OBJECT
public:
    explicit OtherDevicesCard(AppController* controller, QWidget* parent = nullptr);
    void render();

    QLabel* emailLabel() const { return email_; }
    IconButton* copyButton() const { return copy_; }
    QAbstractButton* downloadLink() const { return link_; }
    QrCode* qrCode() const { return qr_; }
    QString emailShown() const { return emailText_; }

private:
    AppController* controller_;
    QAbstractButton* link_;
    QLabel* email_;
    IconButton* copy_;
    QrCode* qr_;
    QString emailText_;
};

// The service's web pages.
namespace webpages {
QUrl downloads();
QUrl offer();
QUrl privacy();
QUrl support(const QString& platform);
// The host shown as the link text and under the QR code.
QString host();
// Percent-encoding as a URI component: everything but ASCII letters, digits and - _ . ! ~ * ' ( ).
QString encodeUriComponent(const QString& text);
} // namespace webpages
