#include "ui/key_pane.h"

#include "state/app_controller.h"
#include "ui/account_widgets.h"
#include "ui/home_screen.h"
#include "ui/icons.h"
#include "ui/notice_bar.h"
#include "ui/style/fonts.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// A row of an icon, a label and a value at the right end.
QWidget* infoRow(Icon icon, const QString& caption, QLabel* value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    auto* iconLabel = new QLabel(row);
    iconLabel->setPixmap(makeIcon(icon, palette::color(palette::paleLilac)).pixmap(20, 20));
    layout->addWidget(iconLabel);
    auto* captionLabel = new QLabel(caption, row);
    captionLabel->setFont(fonts::ui(fonts::body));
    captionLabel->setStyleSheet(
        QStringLiteral("color: %1").arg(palette::color(palette::paleLilac).name()));
    layout->addWidget(captionLabel);
    layout->addStretch(1);
    value->setParent(row);
    value->setTextFormat(Qt::PlainText);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setStyleSheet(QStringLiteral("color: white"));
    layout->addWidget(value);
    row->setObjectName(QStringLiteral("infoRow"));
    row->setStyleSheet(QStringLiteral("#infoRow { background: %1; border-radius: 12px; }")
                           .arg(palette::color(palette::whiteFaint).name(QColor::HexArgb)));
    return row;
}

} // namespace

KeyPane::KeyPane(AppController* controller, std::function<void()> done, Timers* timers,
                 QWidget* parent)
    : QWidget(parent), controller_(controller), done_(std::move(done)) {
    if (!timers) {
        ownTimers_ = std::make_unique<QtTimers>();
        timers = ownTimers_.get();
    }
    timers_ = timers;
    setAccessibleName(QStringLiteral("Ключ доступа"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(12);
    heading_ = accountui::heading(QString(), this, fonts::title + 2);
    text_ = accountui::body(QString(), this);
    spinner_ = new Spinner(32, this);
    column->addWidget(heading_);
    column->addWidget(text_);
    column->addWidget(spinner_, 0, Qt::AlignLeft);

    mailValue_ = new QLabel;
    mailValue_->setFont(fonts::ui(fonts::body, QFont::DemiBold));
    mailRow_ = infoRow(Icon::mail, QStringLiteral("Почта"), mailValue_, this);
    keyValue_ = new QLabel;
    keyValue_->setFont(fonts::mono(fonts::body));
    keyRow_ = infoRow(Icon::key, QStringLiteral("Ключ"), keyValue_, this);
    column->addWidget(mailRow_);
    column->addWidget(keyRow_);

    // A trial day that did not come at first start: why, and another try.
    trialFailure_ = new ErrorLine(this);
    column->addWidget(trialFailure_);
    retryTrial_ = new LightButton(
        QStringLiteral("Повторить"),
        [controller] {
            uitasks::launch(controller->startTrial(), &controller->log(),
                            QStringLiteral("Пробный день без входа"));
        },
        this);
    column->addWidget(retryTrial_);

    login_ = new EmailLogin(controller,
                            {QStringLiteral("Укажите email — пришлём на него код для входа."),
                             QStringLiteral("Войти в аккаунт"), QStringLiteral("Активировать"),
                             /*resendCountdown=*/true, /*changeEmailWhileBusy=*/true},
                            timers_, this);
    column->addWidget(login_);
    connect(login_, &EmailLogin::started, this, [this] {
        _error.reset();
        render();
    });
    connect(login_, &EmailLogin::failed, this, [this](const QString& error) {
        _error = error;
        render();
    });
    connect(login_, &EmailLogin::stepChanged, this, [this] {
        _error.reset();
        render();
    });
    connect(login_, &EmailLogin::signedIn, this, [this] {
        _upgrade = false;
        render();
        // Another account's key stopped the tunnel: say why the VPN went off.
        if (login_->turnedVpnOff())
            showWindowNotice(this, QStringLiteral("Вы вошли в другой аккаунт — VPN отключён"));
        if (done_)
            done_();
    });

    trialLogin_ = new LightButton(
        QStringLiteral("Войти по почте"),
        [this] {
            _upgrade = true;
            login_->changeEmail();
            _error.reset();
            render();
            login_->focusStep();
        },
        this);
    signOut_ = new LightButton(
        QStringLiteral("Выйти"), [this] { signOut(); }, this);
    column->addWidget(trialLogin_);
    column->addWidget(signOut_);

    cancel_ = new TextLink(
        QStringLiteral("Отмена"),
        [this] {
            _upgrade = false;
            _error.reset();
            render();
            trialLogin_->setFocus();
        },
        this);
    column->addWidget(cancel_, 0, Qt::AlignLeft);

    errorLine_ = new ErrorLine(this);
    column->addWidget(errorLine_);
    column->addStretch(1);

    connect(controller, &AppController::changed, this, &KeyPane::render);
    // Leaving the key section discards what was typed; the pane itself lives on.
    if (auto* home = qobject_cast<HomeScreen*>(parent))
        connect(home, &HomeScreen::sectionChanged, this, [this](Section section) {
            if (section != Section::key)
                _reset();
        });
    render();
}

KeyPane::~KeyPane() = default;

void KeyPane::_reset() {
    login_->reset();
    _error.reset();
    _upgrade = false;
    render();
}

void KeyPane::render() {
    const AppState& state = controller_->state();
    const bool hasKey = state.maskedKey.has_value();
    enum class Case { trialStarting, trial, form, account };
    Case shown = Case::account;
    if (!hasKey && state.trialStarting)
        shown = Case::trialStarting;
    else if (hasKey && state.anon && !_upgrade)
        shown = Case::trial;
    else if (!hasKey || (state.anon && _upgrade))
        shown = Case::form;

    const bool form = shown == Case::form;
    const bool codeStep = form && login_->step() == LoginStep::code;
    switch (shown) {
    case Case::trialStarting:
        heading_->setText(QStringLiteral("Пробный день"));
        text_->setText(QStringLiteral("Подключаем 1 день бесплатно — без регистрации…"));
        break;
    case Case::trial:
        heading_->setText(QStringLiteral("Пробный день"));
        text_->setText(QStringLiteral("Вы подключены без регистрации. Войдите по почте, чтобы "
                                      "продлевать доступ и не потерять его."));
        break;
    case Case::form:
        heading_->setText(codeStep ? QStringLiteral("Код из письма") : QStringLiteral("Вход"));
        break;
    case Case::account:
        heading_->setText(QStringLiteral("Ключ доступа"));
        text_->setText(QStringLiteral("Приложение подключено к вашей подписке."));
        break;
    }
    spinner_->setVisible(shown == Case::trialStarting);
    mailRow_->setVisible(shown == Case::account);
    mailValue_->setText(state.email.value_or(QStringLiteral("…")));
    keyRow_->setVisible(shown == Case::trial || shown == Case::account);
    keyValue_->setText(state.maskedKey.value_or(QString()));

    const bool trialFailed = form && !hasKey && controller_->trialError.has_value();
    trialFailure_->set(trialFailed
                           ? std::optional<QString>(QStringLiteral("Пробный день не подключён: ") +
                                                    *controller_->trialError)
                           : std::nullopt);
    retryTrial_->setVisible(trialFailed);
    // The form writes its own step text.
    text_->setVisible(!form);
    const bool busy = login_->busy();
    trialLogin_->setVisible(shown == Case::trial);
    trialLogin_->setEnabled(!busy);
    signOut_->setVisible(shown == Case::account);
    signOut_->setEnabled(!busy);
    login_->setVisible(form);
    cancel_->setVisible(form && !codeStep && _upgrade);
    cancel_->setEnabled(!busy);

    errorLine_->set(_error);
}

void KeyPane::sendCode() {
    login_->sendCode();
}

void KeyPane::activate() {
    login_->submitCode();
}

void KeyPane::signOut() {
    if (busy())
        return;
    QPointer<KeyPane> self(this);
    accountui::askSignOut(this, [self] {
        if (self)
            uitasks::launch(self->_removeKey(), &self->controller_->log(), QStringLiteral("Выход"));
    });
}

QCoro::Task<> KeyPane::_removeKey() {
    QPointer<KeyPane> self(this);
    AppController* controller = controller_;
    co_await controller->removeKey();
    if (!self)
        co_return;
    login_->reset();
    _error.reset();
    render();
}
