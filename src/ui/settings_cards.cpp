#include "ui/settings_cards.h"

#include "core/service_settings.h"
#include "state/app_controller.h"
#include "ui/account_widgets.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/accessible_value.h"
#include "ui/widgets/buttons.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <qrencode.h>

namespace {

QString css(QRgb colour) {
    return palette::color(colour).name(QColor::HexArgb);
}

QLabel* label(const QString& text, double size, QFont::Weight weight, QRgb colour,
              QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(fonts::ui(size, weight));
    l->setStyleSheet(QStringLiteral("color: %1").arg(css(colour)));
    l->setWordWrap(true);
    return l;
}

// A small round dot in a colour.
class Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    void setColor(const QColor& c) {
        colour_ = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

private:
    QColor colour_;
};

// A step number in a small rounded square, painted centred on the first line of the text
// beside it (a style sheet's box model moved the digit by a device pixel between scales).
class StepNumber : public QWidget {
public:
    static constexpr int side = 24;

    StepNumber(const QString& n, const QFont& textFont, QWidget* parent)
        : QWidget(parent), number_(n) {
        // A line taller than the square makes the widget taller; the square stays centred.
        setFixedSize(side, qMax(side, int(std::ceil(QFontMetricsF(textFont).height()))));
        setFont(fonts::ui(fonts::small + 1, QFont::Bold));
        setAccessibleName(QStringLiteral("Шаг ") + n);
    }
    // How far the step's text starts below the number's top, so that a line shorter than the
    // square is centred on it.
    static int firstLineOffset(const QFont& textFont) {
        return qMax(0, qRound((side - QFontMetricsF(textFont).height()) / 2));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF square(0, (height() - side) / 2.0, side, side);
        p.setPen(Qt::NoPen);
        p.setBrush(palette::color(palette::whiteTile));
        p.drawRoundedRect(square, 7, 7);
        p.setPen(palette::color(palette::white));
        p.setFont(font());
        p.drawText(square, Qt::AlignCenter, number_);
    }

private:
    QString number_;
};

// The download link: underlined white text that opens the downloads page.
class LinkLabel : public ActivatableButton {
public:
    LinkLabel(const QString& text, std::function<void()> action, QWidget* parent)
        : ActivatableButton(parent) {
        setText(text);
        setFont(fonts::ui(fonts::body, QFont::DemiBold));
        setAction(std::move(action));
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return QSize(fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height() + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QFont f = font();
        f.setUnderline(true);
        p.setFont(f);
        p.setPen(palette::color(palette::white));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (showsFocus()) {
            p.setPen(QPen(palette::color(palette::white), 1, Qt::DotLine));
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }
};

// One line cut with an ellipsis at whatever width it gets; text() keeps the whole text.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette::color(palette::white));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------

namespace webpages {

QString encodeUriComponent(const QString& text) {
    static const QByteArray keep = "-_.!~*'()";
    QString out;
    for (const char byte : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            keep.contains(static_cast<char>(c)))
            out += QLatin1Char(static_cast<char>(c));
        else
            out += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QUrl downloads() {
    return serviceSettings().page(QStringLiteral("/app/"));
}
QUrl offer() {
    return serviceSettings().page(QStringLiteral("/oferta.html"));
}
QUrl privacy() {
    return serviceSettings().page(QStringLiteral("/privacy.html"));
}
QUrl support(const QString& platform) {
    const QString topic = QStringLiteral("Приложение Q-VPN для ") + platform;
    return QUrl::fromEncoded(serviceSettings().serviceBase.toEncoded() + "/support.html?topic=" +
                                 encodeUriComponent(topic).toLatin1() + "#ticket",
                             QUrl::StrictMode);
}
QString host() {
    return serviceSettings().serviceBase.host();
}

} // namespace webpages

// ---------------------------------------------------------------------------------------------

Toggle::Toggle(std::function<void(bool)> onFlip, QWidget* parent)
    : QAbstractButton(parent), onFlip_(std::move(onFlip)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // Checkable for screen readers; the position changes only with the controller's field.
    setCheckable(true);
    setAccessibleValue(this, QStringLiteral("выключено"));
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onFlip_)
            onFlip_(!on_);
    });
}

void Toggle::setOn(bool on) {
    if (on == on_)
        return;
    on_ = on;
    setChecked(on); // what screen readers read as the switch's state
    setAccessibleValue(this, on ? QStringLiteral("включено") : QStringLiteral("выключено"));
    update();
}

void Toggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double r = track.height() / 2;
    QColor fill = palette::color(on_ ? palette::white : palette::whiteTrack);
    QColor knob = palette::color(on_ ? palette::buttonText : palette::white);
    if (!isEnabled()) {
        fill.setAlphaF(fill.alphaF() * 0.5);
        knob.setAlphaF(0.5);
    }
    p.setPen(on_ ? Qt::NoPen : QPen(palette::color(palette::whiteBorder), 1));
    p.setBrush(fill);
    p.drawRoundedRect(track, r, r);
    const double d = track.height() - 6;
    const double x = on_ ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(knob);
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
    if (hasFocus()) {
        p.setPen(QPen(palette::color(palette::white), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r + 1, r + 1);
    }
}

// ---------------------------------------------------------------------------------------------

std::vector<std::vector<bool>> qrModules(const QString& text) {
    const QByteArray data = text.toUtf8();
    // Version 0 asks for the smallest version that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(data.constData(), 0, QR_ECLEVEL_L), &QRcode_free);
    if (!code)
        return {};
    const int n = code->width;
    std::vector<std::vector<bool>> modules(n, std::vector<bool>(n));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            modules[y][x] = code->data[y * n + x] & 1;
    return modules;
}

QrCode::QrCode(const QString& text, int side, QWidget* parent)
    : QWidget(parent), modules_(qrModules(text)), side_(side) {
    setFixedSize(side, side);
    setAccessibleName(text);
}

void QrCode::paintEvent(QPaintEvent*) {
    if (modules_.empty())
        return;
    QPainter p(this);
    const int n = modulesPerSide();
    const double module = static_cast<double>(side_) / n;
    p.setPen(Qt::NoPen);
    p.setBrush(palette::color(palette::darkViolet));
    // Each module spans from its own edge to the next one's, so neighbours meet without seams.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (modules_[y][x])
                p.drawRect(QRectF(x * module, y * module, module, module));
}

// ---------------------------------------------------------------------------------------------

void SettingsCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette::color(palette::sidePanelBorder), 1));
    p.setBrush(palette::color(palette::whiteFaint));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), metrics::cardRadius,
                      metrics::cardRadius);
}

// ---------------------------------------------------------------------------------------------

UpdateCard::UpdateCard(AppController* controller, QWidget* parent)
    : SettingsCard(parent), controller_(controller) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(metrics::cardPadding, metrics::cardPadding, metrics::cardPadding,
                               metrics::cardPadding);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(
        label(QStringLiteral("Обновление"), fonts::body + 1, QFont::Bold, palette::white, this));
    version_ =
        label(QStringLiteral("Текущая версия: ") + QString::fromLatin1(AppController::version),
              fonts::small + 1, QFont::Normal, palette::paleLilac, this);
    titles->addWidget(version_);
    header->addLayout(titles, 1);
    header->addWidget(
        label(QStringLiteral("Авто"), fonts::small + 1, QFont::DemiBold, palette::paleLilac, this),
        0, Qt::AlignVCenter);
    auto_ = new Toggle(
        [controller](bool on) {
            uitasks::launch(controller->setAutoUpdate(on), &controller->log(),
                            QStringLiteral("Автообновление"));
        },
        this);
    auto_->setAccessibleName(QStringLiteral("Автообновление"));
    header->addWidget(auto_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1").arg(css(palette::sidePanelBorder)));
    column->addWidget(divider);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    dotWidget_ = new Dot(this);
    statusRow->addWidget(dotWidget_, 0, Qt::AlignVCenter);
    status_ = label(QString(), fonts::body, QFont::Normal, palette::white, this);
    statusRow->addWidget(status_, 1);
    column->addLayout(statusRow);

    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(metrics::progressBarHeight);
    progress_->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: white; border-radius: 3px; }")
            .arg(css(palette::whiteTrack)));
    column->addWidget(progress_);

    button_ = new LightButton(QString(), {}, this);
    button_->setAction([this] {
        if (controller_->updatePhase == UpdatePhase::available)
            uitasks::launch(controller_->installUpdate(), &controller_->log(),
                            QStringLiteral("Установка обновления"));
        else
            uitasks::launch(controller_->checkUpdate(), &controller_->log(),
                            QStringLiteral("Проверка обновлений"));
    });
    column->addWidget(button_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    render();
}

QString UpdateCard::statusText() const {
    return status_->text();
}

void UpdateCard::render() {
    const AppController& c = *controller_;
    const QString offered = c.updateInfo ? c.updateInfo->version : QString();
    QRgb dot = palette::paleLilac;
    QString text;
    switch (c.updatePhase) {
    case UpdatePhase::idle:
        text = QStringLiteral("Обновления ещё не проверялись");
        break;
    case UpdatePhase::checking:
        text = QStringLiteral("Проверяем…");
        break;
    case UpdatePhase::upToDate:
        dot = palette::updateGreen;
        text = QStringLiteral("Вы используете последнюю версию");
        break;
    case UpdatePhase::available:
        dot = palette::amber;
        text = QStringLiteral("Доступна версия ") + offered;
        break;
    case UpdatePhase::downloading: {
        dot = palette::amber;
        // Halves round up: 0.005 shows as 1 %.
        const int percent = static_cast<int>(std::floor(c.updateProgress * 100 + 0.5));
        text = QStringLiteral("Скачиваем ") + offered + QStringLiteral("… ") +
               QString::number(percent) + QStringLiteral("%");
        break;
    }
    case UpdatePhase::error:
        dot = palette::updateRed;
        text = c.updateError.value_or(QStringLiteral("Ошибка обновления"));
        break;
    }
    dot_ = palette::color(dot);
    static_cast<Dot*>(dotWidget_)->setColor(dot_);
    status_->setText(text);
    auto_->setOn(c.autoUpdate);

    const bool downloading = c.updatePhase == UpdatePhase::downloading;
    progress_->setVisible(downloading);
    if (downloading) {
        if (c.updateProgress > 0) {
            progress_->setRange(0, 1000);
            progress_->setValue(
                static_cast<int>(std::lround(qBound(0.0, c.updateProgress, 1.0) * 1000)));
        } else {
            progress_->setRange(0, 0); // indeterminate
        }
    }
    button_->setLabel(c.updatePhase == UpdatePhase::available
                          ? QStringLiteral("Обновить до ") + offered
                          : QStringLiteral("Проверить обновления"));
    button_->setEnabled(c.updatePhase != UpdatePhase::checking && !downloading);
}

// ---------------------------------------------------------------------------------------------

QString AutostartCard::autostartTitle(const QString& platform) {
    // "Windows" is the system's name only there; elsewhere the start is at the user's logon.
    return platform == QStringLiteral("Windows") ? QStringLiteral("Запускать вместе с Windows")
                                                 : QStringLiteral("Запускать при входе в систему");
}

AutostartCard::AutostartCard(AppController* controller, QWidget* parent)
    : SettingsCard(parent), controller_(controller) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(metrics::cardPadding, metrics::cardPadding, metrics::cardPadding,
                            metrics::cardPadding);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QString title = autostartTitle(controller->platform());
    texts->addWidget(label(title, fonts::body + 1, QFont::Bold, palette::white, this));
    texts->addWidget(label(QStringLiteral("При входе в систему приложение откроется свёрнутым"),
                           fonts::small + 1, QFont::Normal, palette::paleLilac, this));
    row->addLayout(texts, 1);
    toggle_ = new Toggle(
        [controller](bool on) {
            uitasks::launch(controller->setAutostart(on), &controller->log(),
                            QStringLiteral("Автозапуск"));
        },
        this);
    toggle_->setAccessibleName(title);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    render();
}

void AutostartCard::render() {
    toggle_->setOn(controller_->autostartEnabled);
    toggle_->setEnabled(!controller_->autostartBusy);
}

// ---------------------------------------------------------------------------------------------

LeakProtectionCard::LeakProtectionCard(AppController* controller, QWidget* parent)
    : SettingsCard(parent), controller_(controller) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(metrics::cardPadding, metrics::cardPadding, metrics::cardPadding,
                               metrics::cardPadding);
    column->setSpacing(10);
    column->addWidget(label(QStringLiteral("Защита от утечек"), fonts::body + 1, QFont::Bold,
                            palette::white, this));
    auto* text = label(QStringLiteral("Пока VPN включён, весь трафик идёт только через туннель: "
                                      "запросы DNS и IPv6 не уходят мимо него, а если связь с "
                                      "сервером прервалась, интернет блокируется до "
                                      "переподключения."),
                       fonts::small + 1, QFont::Normal, palette::paleLilac, this);
    text->setWordWrap(true);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(QStringLiteral("Разрешить локальную сеть"), fonts::body, QFont::DemiBold,
                           palette::white, this));
    texts->addWidget(label(QStringLiteral("Принтеры, NAS и другие устройства дома или в офисе"),
                           fonts::small + 1, QFont::Normal, palette::paleLilac, this));
    row->addLayout(texts, 1);
    toggle_ = new Toggle(
        [controller](bool on) {
            uitasks::launch(controller->setAllowLan(on), &controller->log(),
                            QStringLiteral("Локальная сеть"));
        },
        this);
    toggle_->setAccessibleName(QStringLiteral("Разрешить локальную сеть"));
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    column->addLayout(row);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    render();
}

void LeakProtectionCard::render() {
    toggle_->setOn(controller_->allowLan);
}

// ---------------------------------------------------------------------------------------------

OtherDevicesCard::OtherDevicesCard(AppController* controller, QWidget* parent)
    : SettingsCard(parent), controller_(controller) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(metrics::cardPadding, metrics::cardPadding, metrics::cardPadding,
                               metrics::cardPadding);
    column->setSpacing(12);
    column->addWidget(label(QStringLiteral("Войти на другом устройстве"), fonts::body + 1,
                            QFont::Bold, palette::white, this));

    // A grid: the step numbers in the first column, their texts in the second; the QR code
    // stands beside step 1 only, so step 2 (the longer one) has the card's whole width.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(1, 1);
    const QFont stepFont = fonts::ui(fonts::body - 1);

    auto* step1Text = new QVBoxLayout;
    step1Text->setSpacing(4);
    // "Q‑VPN" with a non-breaking hyphen: the name never breaks across lines.
    step1Text->addWidget(label(QStringLiteral("Установите Q\u2011VPN на телефон или компьютер"),
                               fonts::body - 1, QFont::Normal, palette::white, this));
    link_ = new LinkLabel(
        webpages::host() + QStringLiteral("/app"),
        [controller] {
            uitasks::launch(controller->openUrl(webpages::downloads()), &controller->log(),
                            QStringLiteral("Открыть страницу загрузки"));
        },
        this);
    step1Text->addWidget(link_);
    step1Text->addStretch(1);

    auto* step2Text = new QVBoxLayout;
    step2Text->setSpacing(4);
    step2Text->addWidget(label(QStringLiteral("Войдите с этой почтой — код придёт в письме"),
                               fonts::body - 1, QFont::Normal, palette::white, this));
    auto* emailRow = new QHBoxLayout;
    emailRow->setSpacing(4);
    email_ = new ElidedLabel(this);
    email_->setTextFormat(Qt::PlainText);
    email_->setFont(fonts::ui(fonts::body, QFont::Bold));
    email_->setStyleSheet(QStringLiteral("color: white"));
    email_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    email_->setMinimumWidth(60);
    emailRow->addWidget(email_, 1);
    copy_ = new IconButton(Icon::copy, QStringLiteral("Скопировать почту"), this);
    copy_->setFixedSize(26, 26);
    copy_->setAction([this] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(emailText_);
    });
    emailRow->addWidget(copy_);
    step2Text->addLayout(emailRow);
    step2Text->addWidget(label(QStringLiteral("Одна подписка — до 3 устройств."), fonts::small,
                               QFont::Normal, palette::paleLilac, this));

    // Each number is centred on its text's first line, in logical units at every scale.
    for (QVBoxLayout* text : {step1Text, step2Text})
        text->setContentsMargins(0, StepNumber::firstLineOffset(stepFont), 0, 0);
    grid->addWidget(new StepNumber(QStringLiteral("1"), stepFont, this), 0, 0, Qt::AlignTop);
    grid->addLayout(step1Text, 0, 1);
    grid->addWidget(new StepNumber(QStringLiteral("2"), stepFont, this), 1, 0, Qt::AlignTop);
    grid->addLayout(step2Text, 1, 1, 1, 2);

    // The QR code in a white rounded box, the host under it.
    auto* qrBox = new QWidget(this);
    qrBox->setObjectName(QStringLiteral("qrBox"));
    qrBox->setStyleSheet(QStringLiteral("#qrBox { background: white; border-radius: 12px; }"));
    auto* qrColumn = new QVBoxLayout(qrBox);
    qrColumn->setContentsMargins(10, 10, 10, 6);
    qrColumn->setSpacing(4);
    qr_ = new QrCode(webpages::downloads().toString(QUrl::FullyEncoded), 104, qrBox);
    qrColumn->addWidget(qr_, 0, Qt::AlignHCenter);
    auto* caption =
        label(webpages::host(), fonts::small - 1, QFont::DemiBold, palette::darkViolet, qrBox);
    caption->setAlignment(Qt::AlignHCenter);
    caption->setWordWrap(false);
    qrColumn->addWidget(caption);
    grid->addWidget(qrBox, 0, 2, Qt::AlignTop);
    column->addLayout(grid);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    render();
}

void OtherDevicesCard::render() {
    const std::optional<QString>& email = controller_->state().email;
    emailText_ = email.value_or(QString());
    email_->setVisible(email.has_value());
    // A masked address (it holds "*") cannot be typed elsewhere: no copy button.
    copy_->setVisible(email.has_value() && !emailText_.contains(QLatin1Char('*')));
    email_->setText(emailText_);
    email_->setToolTip(emailText_);
}
