#pragma once

#include "core/clock.h"
#include "ui/email_login.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AppController;
class EmailLogin;
class ErrorLine;
class LightButton;
class QLabel;
class QLineEdit;
class Spinner;
class TextLink;

// The key section: the trial being requested, the trial key with "Войти по почте", the e-mail
// login in two steps (address, then the code with a 60-second resend countdown), or the
// account's key with sign-out. Keeps only what is typed and its own progress; the rest is the
// controller's state.
class KeyPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int resendSeconds = EmailLogin::resendSeconds;

    // `timers` drives the resend countdown (Qt timers when none is given).
    KeyPane(AppController* controller, std::function<void()> done, Timers* timers = nullptr,
            QWidget* parent = nullptr);
    ~KeyPane() override;

    void render();
    // Forgets what was typed and the form's progress, as on leaving the section.
    void _reset();

    LoginStep step() const { return login_->step(); }
    bool busy() const { return login_->busy(); }
    bool upgrading() const { return _upgrade; }
    int secondsLeft() const { return login_->secondsLeft(); }
    const std::optional<QString>& error() const { return _error; }

    QLabel* heading() const { return heading_; }
    QLabel* text() const { return text_; }
    EmailLogin* login() const { return login_; }
    QLineEdit* emailField() const { return login_->emailField(); }
    QLineEdit* codeField() const { return login_->codeField(); }
    LightButton* trialLoginButton() const { return trialLogin_; }
    LightButton* sendButton() const { return login_->sendButton(); }
    LightButton* activateButton() const { return login_->codeButton(); }
    LightButton* signOutButton() const { return signOut_; }
    TextLink* cancelLink() const { return cancel_; }
    TextLink* resendLink() const { return login_->resendLink(); }
    TextLink* changeEmailLink() const { return login_->changeEmailLink(); }
    ErrorLine* errorLine() const { return errorLine_; }
    ErrorLine* trialFailure() const { return trialFailure_; }
    LightButton* retryTrialButton() const { return retryTrial_; }
    Spinner* spinner() const { return spinner_; }
    QLabel* keyValue() const { return keyValue_; }
    QLabel* mailValue() const { return mailValue_; }

    void sendCode();
    void activate();
    void signOut();

private:
    QCoro::Task<> _removeKey();

    AppController* controller_;
    std::function<void()> done_;
    std::unique_ptr<Timers> ownTimers_;
    Timers* timers_;

    std::optional<QString> _error;
    bool _upgrade = false;

    QLabel* heading_;
    QLabel* text_;
    Spinner* spinner_;
    QWidget* keyRow_;
    QLabel* keyValue_;
    QWidget* mailRow_;
    QLabel* mailValue_;
    EmailLogin* login_;
    ErrorLine* trialFailure_;
    LightButton* retryTrial_;
    LightButton* trialLogin_;
    LightButton* signOut_;
    TextLink* cancel_;
    ErrorLine* errorLine_;
};
