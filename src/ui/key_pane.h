#pragma once

#include "core/clock.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AppController;
class ErrorLine;
class LightButton;
class QLabel;
class QLineEdit;
class Spinner;
class TextLink;

enum class LoginStep { email, code };

// The key section: the trial being requested, the trial key with "Войти по почте", the e-mail
// login in two steps (address, then the code with a 60-second resend countdown), or the
// account's key with sign-out. Keeps only what is typed and its own progress; the rest is the
// controller's state.
class KeyPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int resendSeconds = 60;

    // `timers` drives the resend countdown (Qt timers when none is given).
    KeyPane(AppController* controller, std::function<void()> done, Timers* timers = nullptr,
            QWidget* parent = nullptr);
    ~KeyPane() override;

    void render();
    // Forgets what was typed and the form's progress, as on leaving the section.
    void _reset();

    LoginStep step() const { return _step; }
    bool busy() const { return _busy; }
    bool upgrading() const { return _upgrade; }
    int secondsLeft() const { return _left; }
    const std::optional<QString>& error() const { return _error; }

    QLabel* heading() const { return heading_; }
    QLabel* text() const { return text_; }
    QLineEdit* emailField() const { return email_; }
    QLineEdit* codeField() const { return code_; }
    LightButton* trialLoginButton() const { return trialLogin_; }
    LightButton* sendButton() const { return send_; }
    LightButton* activateButton() const { return activate_; }
    LightButton* signOutButton() const { return signOut_; }
    TextLink* cancelLink() const { return cancel_; }
    TextLink* resendLink() const { return resend_; }
    TextLink* changeEmailLink() const { return changeEmail_; }
    ErrorLine* errorLine() const { return errorLine_; }
    Spinner* spinner() const { return spinner_; }
    QLabel* keyValue() const { return keyValue_; }
    QLabel* mailValue() const { return mailValue_; }

    void sendCode();
    void activate();
    void signOut();

private:
    QCoro::Task<> _send();
    QCoro::Task<> _activate();
    QCoro::Task<> _removeKey();
    void _startCountdown();
    void _tick();
    void _cancelCountdown();

    AppController* controller_;
    std::function<void()> done_;
    std::unique_ptr<Timers> ownTimers_;
    Timers* timers_;

    LoginStep _step = LoginStep::email;
    std::optional<QString> _error;
    bool _busy = false;
    bool _upgrade = false;
    int _left = 0;
    std::optional<Timers::Id> _resendTimer;
    // Advances on every reset: an answer that arrives for an earlier visit changes nothing.
    int visit_ = 0;

    QLabel* heading_;
    QLabel* text_;
    Spinner* spinner_;
    QWidget* keyRow_;
    QLabel* keyValue_;
    QWidget* mailRow_;
    QLabel* mailValue_;
    QLineEdit* email_;
    QLineEdit* code_;
    LightButton* trialLogin_;
    LightButton* send_;
    LightButton* activate_;
    LightButton* signOut_;
    TextLink* cancel_;
    TextLink* resend_;
    TextLink* changeEmail_;
    ErrorLine* errorLine_;
};
