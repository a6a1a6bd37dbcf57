#include "ui/email_login.h"

#include "state/app_controller.h"
#include "ui/account_widgets.h"
#include "ui/ui_tasks.h"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

EmailLogin::EmailLogin(AppController* controller, EmailLoginTexts texts, Timers* timers,
                       QWidget* parent)
    : QWidget(parent), controller_(controller), texts_(std::move(texts)), timers_(timers) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    prompt_ = accountui::body(QString(), this);
    email_ = accountui::emailField(this);
    send_ = new LightButton(
        texts_.sendLabel, [this] { sendCode(); }, this);
    code_ = accountui::codeField(this);
    submit_ = new LightButton(
        texts_.codeLabel, [this] { submitCode(); }, this);
    resend_ = new TextLink(
        QString(), [this] { sendCode(); }, this);
    changeEmail_ = new TextLink(
        QStringLiteral("Изменить email"), [this] { changeEmail(); }, this);
    column->addWidget(prompt_);
    for (QWidget* w : std::initializer_list<QWidget*>{email_, send_, code_, submit_})
        column->addWidget(w);
    column->addWidget(resend_, 0, Qt::AlignLeft);
    column->addWidget(changeEmail_, 0, Qt::AlignLeft);
    connect(email_, &QLineEdit::returnPressed, this, &EmailLogin::sendCode);
    connect(code_, &QLineEdit::returnPressed, this, &EmailLogin::submitCode);
    render();
}

EmailLogin::~EmailLogin() {
    cancelCountdown();
}

void EmailLogin::changeEmail() {
    step_ = LoginStep::email;
    render();
    email_->setFocus();
    Q_EMIT stepChanged(step_);
}

void EmailLogin::reset() {
    ++visit_;
    cancelCountdown();
    left_ = 0;
    step_ = LoginStep::email;
    busy_ = false;
    email_->clear();
    code_->clear();
    render();
}

void EmailLogin::focusStep() {
    (step_ == LoginStep::code ? code_ : email_)->setFocus();
}

void EmailLogin::sendCode() {
    if (!busy_)
        uitasks::launch(run(Request::sendCode), &controller_->log(),
                        QStringLiteral("Отправка кода"));
}

void EmailLogin::submitCode() {
    if (!busy_)
        uitasks::launch(run(Request::login), &controller_->log(), QStringLiteral("Вход по коду"));
}

QCoro::Task<> EmailLogin::run(Request request) {
    QPointer<EmailLogin> self(this);
    const int visit = visit_;
    AppController* controller = controller_;
    const QString email = email_->text();
    const QString code = code_->text();
    const VpnStatus status = controller->state().status;
    vpnOnAtStart_ = status == VpnStatus::connected || status == VpnStatus::connecting;
    setBusy(true);
    Q_EMIT started();
    std::optional<QString> answer;
    try {
        if (request == Request::sendCode)
            answer = co_await controller->requestCode(email);
        else
            answer = co_await controller->loginWithCode(email, code);
    } catch (...) {
        if (self && visit_ == visit)
            setBusy(false);
        throw;
    }
    if (!self || visit_ != visit)
        co_return;
    setBusy(false);
    if (answer) {
        // Back where the mistake is: the address, or the code selected for typing anew.
        if (step_ == LoginStep::code) {
            code_->setFocus();
            code_->selectAll();
        } else {
            email_->setFocus();
        }
        Q_EMIT failed(*answer);
        co_return;
    }
    code_->clear();
    if (request == Request::login) {
        Q_EMIT signedIn();
        co_return;
    }
    step_ = LoginStep::code;
    if (texts_.resendCountdown)
        startCountdown();
    render();
    code_->setFocus();
    Q_EMIT stepChanged(step_);
}

bool EmailLogin::turnedVpnOff() const {
    return controller_->accountSwitched && vpnOnAtStart_ &&
           controller_->state().status != VpnStatus::connected;
}

void EmailLogin::setBusy(bool busy) {
    busy_ = busy;
    render();
}

void EmailLogin::render() {
    const bool codeStep = step_ == LoginStep::code;
    prompt_->setText(codeStep
                         ? QStringLiteral("Мы отправили 6 цифр на ") + email_->text().trimmed() +
                               QStringLiteral(". Письмо может попасть в «Спам».")
                         : texts_.emailPrompt);
    email_->setVisible(!codeStep);
    email_->setEnabled(!busy_);
    send_->setVisible(!codeStep);
    send_->setLabel(busy_ ? QStringLiteral("Отправляем…") : texts_.sendLabel);
    send_->setEnabled(!busy_);

    code_->setVisible(codeStep);
    code_->setEnabled(!busy_);
    submit_->setVisible(codeStep);
    submit_->setLabel(busy_ ? QStringLiteral("Проверяем…") : texts_.codeLabel);
    submit_->setEnabled(!busy_);
    resend_->setVisible(codeStep && texts_.resendCountdown);
    resend_->setLabel(left_ > 0 ? QStringLiteral("Отправить код ещё раз через ") +
                                      QString::number(left_) + QStringLiteral(" с")
                                : QStringLiteral("Отправить код ещё раз"));
    resend_->setEnabled(left_ <= 0 && !busy_);
    changeEmail_->setVisible(codeStep);
    changeEmail_->setEnabled(texts_.changeEmailWhileBusy || !busy_);
}

void EmailLogin::startCountdown() {
    cancelCountdown();
    left_ = resendSeconds;
    QPointer<EmailLogin> self(this);
    countdown_ = timers_->periodic(std::chrono::seconds(1), [self] {
        if (!self)
            return;
        if (--self->left_ <= 0) {
            self->left_ = 0;
            self->cancelCountdown();
        }
        self->render();
    });
}

void EmailLogin::cancelCountdown() {
    if (countdown_ && timers_)
        timers_->cancel(*countdown_);
    countdown_.reset();
}
