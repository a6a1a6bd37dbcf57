#include "ui/widgets/subscription_card.h"

#include "core/format.h"
#include "state/app_controller.h"
#include "ui/home_screen.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/accessible_value.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/ticking.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

QString quickTariffLabel(int days) {
    switch (days) {
    case 30:
        return QStringLiteral("1 мес");
    case 90:
        return QStringLiteral("3 мес");
    case 360:
    case 365:
        return QStringLiteral("12 мес");
    default:
        return QString::number(days) + QStringLiteral(" дн.");
    }
}

QString quickTariffPrice(qint64 priceKopeks) {
    return QString::number(priceKopeks / 100) + QStringLiteral(" ₽");
}

// ---------------------------------------------------------------------------------------------

TariffChip::TariffChip(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TariffChip::setTariff(const Tariff& tariff) {
    days_ = tariff.days;
    label_ = quickTariffLabel(tariff.days);
    price_ = quickTariffPrice(tariff.priceKopeks);
    setAccessibleName(label_);
    setAccessibleValue(this, price_);
    update();
}

QSize TariffChip::sizeHint() const {
    return QSize(80, 50);
}

void TariffChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(palette::color(hasFocus() ? palette::white : palette::whiteBorder), 1));
    p.setBrush(palette::color(palette::whiteFaint));
    p.drawRoundedRect(box, 12, 12);
    p.setPen(palette::color(palette::white));
    p.setFont(fonts::ui(fonts::body, QFont::Bold));
    p.drawText(QRectF(0, 6, width(), height() / 2.0 - 4), Qt::AlignHCenter | Qt::AlignBottom,
               label_);
    p.setPen(palette::color(palette::paleLilac));
    p.setFont(fonts::ui(fonts::small, QFont::DemiBold));
    p.drawText(QRectF(0, height() / 2.0 + 1, width(), height() / 2.0 - 6),
               Qt::AlignHCenter | Qt::AlignTop, price_);
}

void TariffChip::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->position().toPoint()))
        Q_EMIT clicked(days_);
}

void TariffChip::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Q_EMIT clicked(days_);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// ---------------------------------------------------------------------------------------------

QuickTariffs::QuickTariffs(AppController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller), row_(new QHBoxLayout(this)) {
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(metrics::chipGap);
    show(AppController::fallbackTariffs());
}

void QuickTariffs::render() {
    if (pending_)
        return;
    auto task = request();
    Q_UNUSED(task);
}

QCoro::Task<> QuickTariffs::request() {
    // The row can be destroyed while the answer is awaited: touch members only through self.
    QPointer<QuickTariffs> self(this);
    AppController* controller = controller_;
    pending_ = true;
    std::vector<Tariff> tariffs;
    try {
        tariffs = co_await controller->quickTariffs();
    } catch (const std::exception& e) {
        controller->log().warn(QStringLiteral("Тарифы: ") + QString::fromUtf8(e.what()));
    }
    if (!self)
        co_return;
    pending_ = false;
    if (!tariffs.empty())
        show(tariffs);
}

void QuickTariffs::show(const std::vector<Tariff>& tariffs) {
    if (tariffs == shown_)
        return;
    shown_ = tariffs;
    while (chips_.size() < tariffs.size()) {
        auto* chip = new TariffChip(this);
        row_->addWidget(chip, 1);
        connect(chip, &TariffChip::clicked, this, [this](int days) {
            uitasks::launch(showTariffs(window(), controller_, days), &controller_->log(),
                            QStringLiteral("Тарифы"));
        });
        chips_.push_back(chip);
    }
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        chips_[i]->setVisible(i < tariffs.size());
        if (i < tariffs.size())
            chips_[i]->setTariff(tariffs[i]);
    }
}

// ---------------------------------------------------------------------------------------------

class SubscriptionCard::Bar : public QWidget {
public:
    explicit Bar(QWidget* parent) : QWidget(parent) { setFixedHeight(metrics::progressBarHeight); }
    void set(double progress, bool urgent) {
        if (progress == progress_ && urgent == urgent_)
            return;
        progress_ = progress;
        urgent_ = urgent;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double r = height() / 2.0;
        p.setBrush(palette::color(palette::whiteTrack));
        p.drawRoundedRect(rect(), r, r);
        const double w = qBound(0.0, progress_, 1.0) * width();
        if (w > 0) {
            p.setBrush(palette::color(urgent_ ? palette::lightAmber : palette::white));
            p.drawRoundedRect(QRectF(0, 0, qMax(w, 2 * r), height()), r, r);
        }
    }

private:
    double progress_ = -1;
    bool urgent_ = false;
};

SubscriptionCard::SubscriptionCard(AppController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller), title_(new QLabel(this)), bar_(new Bar(this)),
      subtitle_(new QLabel(this)), renew_(new LightButton(QStringLiteral("Продлить"))),
      tariffs_(new QuickTariffs(controller, this)) {
    setAccessibleName(QStringLiteral("Подписка"));
    setAccessibleValue(this, QString());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(metrics::cardPadding, metrics::cardPadding, metrics::cardPadding,
                               metrics::cardPadding);
    column->setSpacing(8);
    title_->setFont(fonts::ui(fonts::body + 1, QFont::Bold));
    title_->setStyleSheet(QStringLiteral("color: white"));
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(fonts::ui(fonts::small + 1));
    subtitle_->setWordWrap(true);
    column->addWidget(title_);
    column->addWidget(bar_);
    column->addWidget(subtitle_);
    column->addSpacing(4);
    column->addWidget(renew_);
    column->addWidget(tariffs_);
    renew_->setAction([this] {
        uitasks::launch(showTariffs(window(), controller_, std::nullopt), &controller_->log(),
                        QStringLiteral("Тарифы"));
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

QString SubscriptionCard::title() const {
    return title_->text();
}
QString SubscriptionCard::subtitle() const {
    return subtitle_->text();
}

void SubscriptionCard::render(const QDateTime& now) {
    const AppState& state = controller_->state();
    if (!state.expireAt) {
        hide();
        return;
    }
    const QDateTime expireAt = *state.expireAt;
    const bool trial = state.trial;
    const RemainingText left = remaining(expireAt, now, trial);
    const qint64 secondsLeft = now.secsTo(expireAt);
    const bool expired = state.status == VpnStatus::expired || !(now < expireAt);
    urgent_ = expired || secondsLeft < 86400;
    const bool offerRenew = trial || expired || secondsLeft < 604800;
    progress_ = left.progress;

    if (trial)
        title_->setText(left.text);
    else if (expired)
        title_->setText(QStringLiteral("Подписка закончилась"));
    else
        title_->setText(QStringLiteral("Подписка до ") + ruDateTime(expireAt, now));
    bar_->set(left.progress, urgent_);

    QString subtitle;
    if (trial)
        subtitle = expired ? QStringLiteral("Оформите подписку, чтобы VPN работал дальше")
                           : QStringLiteral("До ") + ruDateTime(expireAt, now);
    else
        subtitle = expired ? QStringLiteral("Продлите, чтобы VPN снова заработал") : left.text;
    subtitle_->setText(subtitle);
    setAccessibleValue(this, title_->text() + QStringLiteral(". ") + subtitle);
    if (subtitleUrgent_ != urgent_) {
        // A style sheet is parsed and the label polished again on every call: only on a change.
        subtitleUrgent_ = urgent_;
        subtitle_->setStyleSheet(
            QStringLiteral("color: %1")
                .arg(palette::color(urgent_ ? palette::lightAmber : palette::paleLilac).name()));
    }
    renew_->setVisible(offerRenew);
    tariffs_->setVisible(offerRenew);
    if (offerRenew)
        tariffs_->render();
    show();
}

void SubscriptionCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette::color(palette::sidePanelBorder), 1));
    p.setBrush(palette::color(palette::whiteFaint));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), metrics::cardRadius,
                      metrics::cardRadius);
}

Ticking* SubscriptionCard::inTicking(AppController* controller, QWidget* parent) {
    auto* card = new SubscriptionCard(controller);
    auto* holder = new Ticking([controller] { return controller->now(); },
                               [card](const QDateTime& now) { card->render(now); }, parent);
    holder->setContent(card);
    QObject::connect(controller, &AppController::changed, holder, &Ticking::refresh);
    holder->refresh();
    return holder;
}
