#include "ui/tariff_dialog.h"

#include "core/format.h"
#include "core/signal_wait.h"
#include "state/app_controller.h"
#include "ui/notice_bar.h"
#include "ui/style/fonts.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/accessible_value.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

namespace {

QString roubles(qint64 kopeks) {
    return QString::number(kopeks / 100) + QStringLiteral(" ₽");
}

QLabel* tileLabel(QWidget* parent, double size, QFont::Weight weight) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(fonts::ui(size, weight));
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

} // namespace

int bestTariffIndex(const std::vector<Tariff>& tariffs) {
    int best = -1;
    double bestPerDay = 0;
    for (std::size_t i = 0; i < tariffs.size(); ++i) {
        if (tariffs[i].days <= 0)
            continue;
        const double perDay = static_cast<double>(tariffs[i].priceKopeks) / tariffs[i].days;
        if (best < 0 || perDay < bestPerDay) {
            best = static_cast<int>(i);
            bestPerDay = perDay;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------

ChoiceTile::ChoiceTile(QWidget* parent, bool prominent)
    : ActivatableButton(parent), prominent_(prominent) {
    const QString text =
        prominent ? palette::color(palette::buttonText).name() : QStringLiteral("white");
    const QString soft = prominent ? palette::color(palette::buttonText).name()
                                   : palette::color(palette::paleLilac).name();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(prominent ? 52 : 16, 12, 16, 12);
    row->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    title_ = tileLabel(this, fonts::body + 1, QFont::Bold);
    title_->setStyleSheet(QStringLiteral("color: %1").arg(text));
    badge_ = tileLabel(this, fonts::small - 1, QFont::Bold);
    badge_->setText(QStringLiteral("выгоднее"));
    badge_->setStyleSheet(QStringLiteral("color: %1; background: white; border-radius: 8px;"
                                         " padding: 2px 8px")
                              .arg(palette::color(palette::buttonText).name()));
    titleRow->addWidget(title_);
    titleRow->addWidget(badge_);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    subtitle_ = tileLabel(this, fonts::small + 1, QFont::Normal);
    subtitle_->setStyleSheet(QStringLiteral("color: %1").arg(soft));
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    right_ = tileLabel(this, fonts::large, QFont::ExtraBold);
    right_->setStyleSheet(QStringLiteral("color: %1").arg(text));
    row->addWidget(right_, 0, Qt::AlignVCenter);
    spinner_ = new Spinner(
        22, this, prominent ? palette::color(palette::buttonText) : palette::color(palette::white));
    spinner_->hide();
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(62);
}

void ChoiceTile::set(const QString& title, const QString& subtitle, const QString& right,
                     bool badge, bool lighter) {
    title_->setText(title);
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
    right_->setText(right);
    badge_->setVisible(badge);
    lighter_ = lighter;
    setAccessibleName(title);
    QStringList value;
    for (const QString& part : {right, subtitle, badge ? QStringLiteral("выгоднее") : QString()})
        if (!part.isEmpty())
            value << part;
    setAccessibleValue(this, value.join(QStringLiteral(", ")));
    update();
}

void ChoiceTile::setWorking(bool working) {
    spinner_->setVisible(working);
    right_->setVisible(!working && !right_->text().isEmpty());
}

bool ChoiceTile::working() const {
    return !spinner_->isHidden();
}
QString ChoiceTile::title() const {
    return title_->text();
}
QString ChoiceTile::subtitle() const {
    return subtitle_->isHidden() ? QString() : subtitle_->text();
}
QString ChoiceTile::right() const {
    return right_->text();
}
bool ChoiceTile::hasBadge() const {
    return !badge_->isHidden();
}

void ChoiceTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = palette::color(prominent_ ? palette::white
                                 : lighter_ ? palette::whiteTile
                                            : palette::whiteFaint);
    if (isDown())
        fill = fill.darker(106);
    p.setPen(prominent_
                 ? Qt::NoPen
                 : QPen(palette::color(lighter_ ? palette::white : palette::whiteBorder), 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 14, 14);
    if (showsFocus()) {
        p.setPen(QPen(palette::color(prominent_ ? palette::buttonText : palette::white), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(2, 2, -2, -2), 12, 12);
    }
    if (icon_)
        paintIcon(p, *icon_, QRectF(16, (height() - 24) / 2.0, 24, 24),
                  palette::color(prominent_ ? palette::buttonText : palette::white));
}

// ---------------------------------------------------------------------------------------------

TariffDialog::TariffDialog(AppController* controller, std::optional<int> days, QWidget* parent)
    : ModalSheet(parent, 420), controller_(controller), host_(parent ? parent->window() : nullptr) {
    setWindowTitle(QStringLiteral("Продлить подписку"));
    QWidget* c = card();

    auto* header = new QHBoxLayout;
    title_ = accountui::heading(QStringLiteral("Продлить подписку"), c, fonts::large + 2);
    header->addWidget(title_, 1);
    close_ = new IconButton(Icon::close, QStringLiteral("Закрыть"), c);
    close_->setFixedSize(30, 30);
    close_->setAction([this] { reject(); });
    header->addWidget(close_, 0, Qt::AlignTop);
    column()->addLayout(header);

    // Step tariffs.
    tariffsPage_ = new QWidget(c);
    auto* tariffsColumn = new QVBoxLayout(tariffsPage_);
    tariffsColumn->setContentsMargins(0, 0, 0, 0);
    tariffsColumn->setSpacing(8);
    tariffsColumn->addWidget(accountui::body(
        QStringLiteral("Выберите срок. Оплата картой или СБП, срок прибавится к текущему."),
        tariffsPage_));
    loading_ = new Spinner(28, tariffsPage_);
    tariffsColumn->addWidget(loading_, 0, Qt::AlignHCenter);
    tileColumn_ = new QVBoxLayout;
    tileColumn_->setSpacing(8);
    tariffsColumn->addLayout(tileColumn_);
    column()->addWidget(tariffsPage_);

    // Step method.
    methodPage_ = new QWidget(c);
    auto* methodColumn = new QVBoxLayout(methodPage_);
    methodColumn->setContentsMargins(0, 0, 0, 0);
    methodColumn->setSpacing(8);
    heading_ = accountui::heading(QString(), methodPage_, fonts::large);
    methodColumn->addWidget(heading_);
    methodColumn->addWidget(accountui::body(
        QStringLiteral("Выберите способ оплаты. Срок прибавится к текущему."), methodPage_));
    card_ = new ChoiceTile(methodPage_, true);
    card_->setIconKind(Icon::creditCard);
    card_->set(QStringLiteral("Банковской картой"), QStringLiteral("Visa, Mastercard, МИР"),
               QString());
    card_->setAction([this] { buy(true); });
    sbp_ = new ChoiceTile(methodPage_, false);
    sbp_->setIconKind(Icon::qrCode);
    sbp_->layout()->setContentsMargins(52, 12, 16, 12);
    sbp_->set(QStringLiteral("СБП"), QStringLiteral("Через приложение банка"), QString());
    sbp_->setAction([this] { buy(false); });
    methodColumn->addWidget(card_);
    methodColumn->addWidget(sbp_);
    column()->addWidget(methodPage_);

    // Steps email and code.
    login_ = new EmailLogin(controller,
                            {QStringLiteral("Укажите email — пришлём код. Почта привяжется к "
                                            "вашему доступу, на неё придёт чек и ключ."),
                             QStringLiteral("Получить код"), QStringLiteral("Продолжить")},
                            nullptr, c);
    column()->addWidget(login_);
    connect(login_, &EmailLogin::started, this, [this] {
        _error.reset();
        render();
    });
    connect(login_, &EmailLogin::failed, this, [this](const QString& error) {
        _error = error;
        render();
    });
    connect(login_, &EmailLogin::stepChanged, this, [this](LoginStep step) {
        _step = step == LoginStep::code ? BuyStep::code : BuyStep::email;
        _error.reset();
        render();
    });
    connect(login_, &EmailLogin::signedIn, this, &TariffDialog::_signedIn);

    errorLine_ = new ErrorLine(c);
    column()->addWidget(errorLine_);
    retry_ = new LightButton(
        QStringLiteral("Повторить"), [this] { retry(); }, c);
    column()->addWidget(retry_);
    copyLink_ = new LightButton(
        QStringLiteral("Скопировать ссылку"),
        [this] {
            if (!paymentLink_)
                return;
            QGuiApplication::clipboard()->setText(paymentLink_->toString());
            copyLink_->setLabel(QStringLiteral("Ссылка скопирована"));
        },
        c);
    column()->addWidget(copyLink_);
    otherPeriod_ = new TextLink(
        QStringLiteral("Другой срок"),
        [this] {
            _error.reset();
            showStep(BuyStep::tariffs);
        },
        c);
    column()->addWidget(otherPeriod_, 0, Qt::AlignLeft);

    // Opening: the preselected period at its built-in price, replaced by the real one.
    if (days) {
        _selected = Tariff{*days, 0};
        for (const Tariff& t : AppController::fallbackTariffs())
            if (t.days == *days)
                _selected = t;
        uitasks::launch(_quickPrice(*days), &controller->log(), QStringLiteral("Тарифы"));
    }
    uitasks::launch(_load(), &controller->log(), QStringLiteral("Тарифы"));
    if (controller->state().anon)
        _step = BuyStep::email;
    else
        _step = _selected ? BuyStep::method : BuyStep::tariffs;
    render();
    focusStep();
}

void TariffDialog::done(int result) {
    closed_ = true;
    ModalSheet::done(result);
}

QString TariffDialog::methodHeading() const {
    return heading_->text();
}

std::vector<ChoiceTile*> TariffDialog::tariffTiles() const {
    std::vector<ChoiceTile*> shown;
    for (ChoiceTile* t : tiles_)
        if (!t->isHidden())
            shown.push_back(t);
    return shown;
}

void TariffDialog::renderTiles() {
    const std::vector<Tariff> list = _tariffs.value_or(std::vector<Tariff>{});
    if (list != tilesShown_ || !tilesBuilt_) {
        tilesBuilt_ = true;
        tilesShown_ = list;
        while (tiles_.size() < list.size()) {
            auto* tile = new ChoiceTile(tariffsPage_, false);
            const std::size_t index = tiles_.size();
            tile->setAction([this, index] {
                if (index < tilesShown_.size())
                    chooseTariff(tilesShown_[index]);
            });
            tileColumn_->addWidget(tile);
            tiles_.push_back(tile);
        }
        const int best = bestTariffIndex(list);
        for (std::size_t i = 0; i < tiles_.size(); ++i) {
            tiles_[i]->setVisible(i < list.size());
            if (i >= list.size())
                continue;
            const Tariff& t = list[i];
            const std::optional<qint64> perMonth = t.perMonth();
            const bool isBest = static_cast<int>(i) == best;
            tiles_[i]->set(t.title(),
                           perMonth
                               ? QString::number(*perMonth) + QStringLiteral(" ₽ в месяц")
                               : QString(),
                           roubles(t.priceKopeks), isBest, isBest);
        }
    }
    for (std::size_t i = 0; i < tilesShown_.size() && i < tiles_.size(); ++i) {
        tiles_[i]->setWorking(_buyingDays && *_buyingDays == tilesShown_[i].days);
        tiles_[i]->setEnabled(!_buyingDays);
    }
}

void TariffDialog::render() {
    tariffsPage_->setVisible(_step == BuyStep::tariffs);
    methodPage_->setVisible(_step == BuyStep::method);
    login_->setVisible(_step == BuyStep::email || _step == BuyStep::code);

    loading_->setVisible(!_tariffs && !_error);
    renderTiles();

    if (_selected)
        heading_->setText(_selected->title() +
                          (_selected->priceKopeks > 0
                               ? QStringLiteral(" — ") + roubles(_selected->priceKopeks)
                               : QString()));
    const bool buying = _buyingDays.has_value();
    card_->setWorking(buying && _buyingCard == true);
    sbp_->setWorking(buying && _buyingCard == false);
    // The tiles stay enabled while a payment is being created (buy() ignores them then): a
    // disabled tile would hand the focus on to the close button.
    otherPeriod_->setVisible(_step == BuyStep::method);
    otherPeriod_->setEnabled(!buying);

    errorLine_->set(_error);
    retry_->setVisible(_step == BuyStep::tariffs && _error && !_tariffs);
    copyLink_->setVisible(_step == BuyStep::method && paymentLink_.has_value());
    card()->adjustSize();
}

void TariffDialog::chooseTariff(const Tariff& tariff) {
    if (_buyingDays)
        return;
    _selected = tariff;
    _error.reset();
    showStep(BuyStep::method);
}

void TariffDialog::showStep(BuyStep step) {
    _step = step;
    render();
    focusStep();
}

void TariffDialog::focusStep() {
    // The step's first control, never the close button: Space or Enter would close the dialog.
    switch (_step) {
    case BuyStep::email:
    case BuyStep::code:
        login_->focusStep();
        break;
    case BuyStep::method:
        card_->setFocus();
        break;
    case BuyStep::tariffs:
        if (!tiles_.empty() && !tiles_.front()->isHidden())
            tiles_.front()->setFocus();
        else if (!retry_->isHidden())
            retry_->setFocus();
        else
            card()->setFocus();
        break;
    }
}

void TariffDialog::buy(bool card) {
    if (_buyingDays || !_selected)
        return;
    uitasks::launch(_buy(_selected->days, card), &controller_->log(), QStringLiteral("Оплата"));
}

void TariffDialog::retry() {
    _error.reset();
    _tariffs.reset();
    render();
    focusStep();
    uitasks::launch(_load(), &controller_->log(), QStringLiteral("Тарифы"));
}

void TariffDialog::sendCode() {
    login_->sendCode();
}

void TariffDialog::continueLogin() {
    login_->submitCode();
}

QCoro::Task<> TariffDialog::_quickPrice(int days) {
    QPointer<TariffDialog> self(this);
    AppController* controller = controller_;
    const std::vector<Tariff> quick = co_await controller->quickTariffs();
    if (!self || !self->alive() || _buyingDays)
        co_return;
    for (const Tariff& t : quick)
        if (t.days == days) {
            _selected = t;
            break;
        }
    render();
}

QCoro::Task<> TariffDialog::_load() {
    QPointer<TariffDialog> self(this);
    AppController* controller = controller_;
    const AppController::TariffsResult result = co_await controller->loadTariffs();
    if (!self || !self->alive())
        co_return;
    if (result.error)
        _tariffs.reset();
    else
        _tariffs = result.tariffs;
    _error = result.error;
    render();
    if (_step == BuyStep::tariffs)
        focusStep();
}

QCoro::Task<> TariffDialog::_buy(int days, bool card) {
    QPointer<TariffDialog> self(this);
    AppController* controller = controller_;
    QPointer<QWidget> host = host_;
    _buyingDays = days;
    _buyingCard = card;
    _error.reset();
    paymentLink_.reset();
    render();
    std::optional<QString> answer;
    try {
        answer = co_await controller->buy(days, card);
    } catch (...) {
        if (self && self->alive()) {
            _buyingDays.reset();
            _buyingCard.reset();
            render();
        }
        throw;
    }
    if (!self || !self->alive())
        co_return;
    if (!answer && controller->unopenedPayment) {
        // The payment exists but no browser showed it: the dialog stays with its address.
        _buyingDays.reset();
        _buyingCard.reset();
        paymentLink_ = controller->unopenedPayment;
        _error = QStringLiteral("Не удалось открыть браузер. Скопируйте ссылку на оплату и "
                                "откройте её сами — после оплаты срок обновится сам.");
        copyLink_->setLabel(QStringLiteral("Скопировать ссылку"));
        render();
        copyLink_->setFocus();
        co_return;
    }
    if (!answer) {
        accept();
        if (host)
            NoticeBar::show(
                host,
                QStringLiteral("Откройте оплату в браузере. После оплаты срок обновится сам."));
        co_return;
    }
    _buyingDays.reset();
    _buyingCard.reset();
    _error = answer;
    render();
    (card ? card_ : sbp_)->setFocus();
}

void TariffDialog::_signedIn() {
    const BuyStep next = _selected ? BuyStep::method : BuyStep::tariffs;
    if (!controller_->accountSwitched) {
        showStep(next);
        return;
    }
    // Another account's key came in: its subscription is what matters now, not this purchase.
    AppController* controller = controller_;
    const AppState& state = controller->state();
    const bool active =
        state.status != VpnStatus::expired && state.expireAt && controller->now() < *state.expireAt;
    const QString email = state.email.value_or(QString());
    QString notice = active
                         ? QStringLiteral("Вы вошли в аккаунт ") + email +
                               QStringLiteral(". Подписка действует до ") +
                               ruDateTime(*state.expireAt, controller->now()) + QStringLiteral(".")
                         : QStringLiteral("Вы вошли в аккаунт ") + email +
                               QStringLiteral(". Подписка закончилась — нажмите «Продлить».");
    // The new key stopped the tunnel of the old one: say so, or the VPN seems to fail.
    if (login_->turnedVpnOff())
        notice += QStringLiteral(" VPN отключён.");
    QPointer<QWidget> host = host_;
    _step = next;
    accept();
    if (host)
        NoticeBar::show(host, notice);
}

QCoro::Task<> openTariffDialog(QWidget* context, AppController* controller,
                               std::optional<int> days) {
    auto* dialog = new TariffDialog(controller, days, context);
    dialog->open();
    // A dialog waits for the user, within a day.
    co_await SignalWait(static_cast<QDialog*>(dialog), std::chrono::hours(24), &QDialog::finished);
}
