#include "ui/key_pane.h"

#include "state/app_controller.h"
#include "ui/account_widgets.h"
#include "ui/home_screen.h"
#include "ui/icons.h"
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

    email_ = accountui::emailField(this);
    code_ = accountui::codeField(this);
    column->addWidget(email_);
    column->addWidget(code_);
    connect(email_, &QLineEdit::returnPressed, this, &KeyPane::sendCode);
    connect(code_, &QLineEdit::returnPressed, this, &KeyPane::activate);

    trialLogin_ = new LightButton(
        QStringLiteral("Войти по почте"),
        [this] {
            _upgrade = true;
            _step = LoginStep::email;
            _error.reset();
            render();
            email_->setFocus();
        },
        this);
    send_ = new LightButton(
        QStringLiteral("Войти в аккаунт"), [this] { sendCode(); }, this);
    activate_ = new LightButton(
        QStringLiteral("Активировать"), [this] { activate(); }, this);
    signOut_ = new LightButton(
        QStringLiteral("Выйти"), [this] { signOut(); }, this);
    for (LightButton* b : {trialLogin_, send_, activate_, signOut_})
        column->addWidget(b);

    resend_ = new TextLink(
        QString(), [this] { sendCode(); }, this);
    changeEmail_ = new TextLink(
        QStringLiteral("Изменить email"),
        [this] {
            _step = LoginStep::email;
            _error.reset();
            render();
        },
        this);
    cancel_ = new TextLink(
        QStringLiteral("Отмена"),
        [this] {
            _upgrade = false;
            _error.reset();
            render();
        },
        this);
    for (TextLink* link : {resend_, changeEmail_, cancel_})
        column->addWidget(link, 0, Qt::AlignLeft);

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

KeyPane::~KeyPane() {
    _cancelCountdown();
}

void KeyPane::_reset() {
    ++visit_;
    _cancelCountdown();
    _left = 0;
    _step = LoginStep::email;
    _error.reset();
    _busy = false;
    _upgrade = false;
    email_->clear();
    code_->clear();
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
    const bool codeStep = form && _step == LoginStep::code;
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
        text_->setText(codeStep
                           ? QStringLiteral("Мы отправили 6 цифр на ") + email_->text().trimmed() +
                                 QStringLiteral(". Письмо может попасть в «Спам».")
                           : QStringLiteral("Укажите email — пришлём на него код для входа."));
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

    trialLogin_->setVisible(shown == Case::trial);
    trialLogin_->setEnabled(!_busy);
    signOut_->setVisible(shown == Case::account);
    signOut_->setEnabled(!_busy);

    email_->setVisible(form && !codeStep);
    email_->setEnabled(!_busy);
    send_->setVisible(form && !codeStep);
    send_->setLabel(_busy ? QStringLiteral("Отправляем…") : QStringLiteral("Войти в аккаунт"));
    send_->setEnabled(!_busy);
    cancel_->setVisible(form && !codeStep && _upgrade);
    cancel_->setEnabled(!_busy);

    code_->setVisible(codeStep);
    code_->setEnabled(!_busy);
    activate_->setVisible(codeStep);
    activate_->setLabel(_busy ? QStringLiteral("Проверяем…") : QStringLiteral("Активировать"));
    activate_->setEnabled(!_busy);
    resend_->setVisible(codeStep);
    resend_->setLabel(_left > 0 ? QStringLiteral("Отправить код ещё раз через ") +
                                      QString::number(_left) + QStringLiteral(" с")
                                : QStringLiteral("Отправить код ещё раз"));
    resend_->setEnabled(_left <= 0 && !_busy);
    changeEmail_->setVisible(codeStep);
    changeEmail_->setEnabled(true);

    errorLine_->set(_error);
}

void KeyPane::sendCode() {
    if (_busy)
        return;
    uitasks::launch(_send(), &controller_->log(), QStringLiteral("Отправка кода"));
}

void KeyPane::activate() {
    if (_busy)
        return;
    uitasks::launch(_activate(), &controller_->log(), QStringLiteral("Вход по коду"));
}

void KeyPane::signOut() {
    if (_busy)
        return;
    QPointer<KeyPane> self(this);
    accountui::askSignOut(this, [self] {
        if (self)
            uitasks::launch(self->_removeKey(), &self->controller_->log(), QStringLiteral("Выход"));
    });
}

QCoro::Task<> KeyPane::_send() {
    QPointer<KeyPane> self(this);
    const int visit = visit_;
    AppController* controller = controller_;
    _busy = true;
    _error.reset();
    render();
    std::optional<QString> answer;
    try {
        answer = co_await controller->requestCode(email_->text());
    } catch (...) {
        if (self && visit_ == visit) {
            _busy = false;
            render();
        }
        throw;
    }
    if (!self || visit_ != visit)
        co_return;
    _busy = false;
    _error = answer;
    if (!answer) {
        _step = LoginStep::code;
        code_->clear();
        _startCountdown();
        render();
        code_->setFocus();
        co_return;
    }
    render();
}

QCoro::Task<> KeyPane::_activate() {
    QPointer<KeyPane> self(this);
    const int visit = visit_;
    AppController* controller = controller_;
    _busy = true;
    _error.reset();
    render();
    std::optional<QString> answer;
    try {
        answer = co_await controller->loginWithCode(email_->text(), code_->text());
    } catch (...) {
        if (self && visit_ == visit) {
            _busy = false;
            render();
        }
        throw;
    }
    if (!self || visit_ != visit)
        co_return;
    _busy = false;
    _error = answer;
    if (!answer) {
        code_->clear();
        _upgrade = false;
        render();
        if (done_)
            done_();
        co_return;
    }
    render();
}

QCoro::Task<> KeyPane::_removeKey() {
    QPointer<KeyPane> self(this);
    AppController* controller = controller_;
    co_await controller->removeKey();
    if (!self)
        co_return;
    _step = LoginStep::email;
    _error.reset();
    email_->clear();
    render();
}

void KeyPane::_startCountdown() {
    _cancelCountdown();
    _left = resendSeconds;
    QPointer<KeyPane> self(this);
    _resendTimer = timers_->periodic(std::chrono::seconds(1), [self] {
        if (self)
            self->_tick();
    });
}

void KeyPane::_tick() {
    --_left;
    if (_left <= 0) {
        _left = 0;
        _cancelCountdown();
    }
    render();
}

void KeyPane::_cancelCountdown() {
    if (_resendTimer)
        timers_->cancel(*_resendTimer);
    _resendTimer.reset();
}
