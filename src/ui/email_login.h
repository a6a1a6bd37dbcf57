#pragma once

#include "core/clock.h"

#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class AppController;
class LightButton;
class QLabel;
class QLineEdit;
class TextLink;

enum class LoginStep { email, code };

// What differs between the places that sign in by e-mail (the key pane, the tariff dialog).
struct EmailLoginTexts {
    QString emailPrompt;               // the text of the e-mail step
    QString sendLabel;                 // the e-mail step's button
    QString codeLabel;                 // the code step's button
    bool resendCountdown = false;      // a "send again" link with a 60-second countdown
    bool changeEmailWhileBusy = false; // "Изменить email" stays enabled while a request runs
};

// The e-mail login in two steps: the address (a code is sent to it), then the code from the
// letter. Keeps what is typed, the step, whether a request runs and the resend countdown; the
// owner keeps the error line and decides what signing in leads to.
//
// Focus: after a failure it returns to the field to correct (the code is selected, so typing
// replaces it); after a step it goes to the next step's field.
class EmailLogin : public QWidget {
    Q_OBJECT
public:
    static constexpr int resendSeconds = 60;

    // `timers` drives the resend countdown (only needed with resendCountdown).
    EmailLogin(AppController* controller, EmailLoginTexts texts, Timers* timers,
               QWidget* parent = nullptr);
    ~EmailLogin() override;

    LoginStep step() const { return step_; }
    bool busy() const { return busy_; }
    int secondsLeft() const { return left_; }
    // After signedIn(): the key of another account replaced the one in use while the VPN was
    // on, which turned the VPN off.
    bool turnedVpnOff() const;

    // Back to the e-mail step ("Изменить email"); the countdown keeps running.
    void changeEmail();
    // Forgets what was typed, the step and the countdown; answers still on their way for the
    // earlier state change nothing.
    void reset();
    // Puts the focus in the current step's field.
    void focusStep();
    void sendCode();
    void submitCode();

    QLabel* prompt() const { return prompt_; }
    QLineEdit* emailField() const { return email_; }
    QLineEdit* codeField() const { return code_; }
    LightButton* sendButton() const { return send_; }
    LightButton* codeButton() const { return submit_; }
    TextLink* resendLink() const { return resend_; }
    TextLink* changeEmailLink() const { return changeEmail_; }

Q_SIGNALS:
    // A request began: the owner clears its error line.
    void started();
    // A request failed with this text; the focus is back in the field.
    void failed(const QString& error);
    // The step changed (a code was sent, or the user went back to the address).
    void stepChanged(LoginStep step);
    // The code was accepted: the controller holds the new key.
    void signedIn();

private:
    enum class Request { sendCode, login };
    QCoro::Task<> run(Request request);
    void render();
    void setBusy(bool busy);
    void startCountdown();
    void cancelCountdown();

    AppController* controller_;
    EmailLoginTexts texts_;
    Timers* timers_;
    LoginStep step_ = LoginStep::email;
    bool busy_ = false;
    bool vpnOnAtStart_ = false;
    int left_ = 0;
    std::optional<Timers::Id> countdown_;
    // Advances on every reset: an answer for an earlier state changes nothing.
    int visit_ = 0;

    QLabel* prompt_;
    QLineEdit* email_;
    LightButton* send_;
    QLineEdit* code_;
    LightButton* submit_;
    TextLink* resend_;
    TextLink* changeEmail_;
};
