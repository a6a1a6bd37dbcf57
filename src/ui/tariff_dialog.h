#pragma once

#include "core/app_api.h"
#include "ui/account_widgets.h"
#include "ui/email_login.h"

#include <QPointer>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class AppController;

enum class BuyStep { tariffs, email, code, method };

// One choice in the dialog: a tile with a title (and badge), a subtitle, and on the right a
// price or a small progress indicator.
class ChoiceTile : public ActivatableButton {
    Q_OBJECT
public:
    ChoiceTile(QWidget* parent, bool prominent);
    void set(const QString& title, const QString& subtitle, const QString& right,
             bool badge = false, bool lighter = false);
    void setIconKind(std::optional<Icon> icon) { icon_ = icon; }
    void setWorking(bool working);
    bool working() const;
    QString title() const;
    QString subtitle() const;
    QString right() const;
    bool hasBadge() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool prominent_;
    bool lighter_ = false;
    std::optional<Icon> icon_;
    QLabel* title_;
    QLabel* badge_;
    QLabel* subtitle_;
    QLabel* right_;
    Spinner* spinner_;
};

// The modal dialog that sells more time: periods with prices, the e-mail login for a trial
// key, the payment method, and the purchase (the controller opens the payment page).
class TariffDialog : public ModalSheet {
    Q_OBJECT
public:
    TariffDialog(AppController* controller, std::optional<int> days, QWidget* parent);

    BuyStep step() const { return _step; }
    const std::optional<Tariff>& selected() const { return _selected; }
    const std::optional<std::vector<Tariff>>& tariffs() const { return _tariffs; }
    const std::optional<QString>& error() const { return _error; }
    std::optional<int> buyingDays() const { return _buyingDays; }
    std::optional<bool> buyingCard() const { return _buyingCard; }
    bool busy() const { return login_->busy(); }
    bool isClosed() const { return closed_; }

    // What the step shows.
    QString methodHeading() const;
    std::vector<ChoiceTile*> tariffTiles() const;
    ChoiceTile* cardTile() const { return card_; }
    ChoiceTile* sbpTile() const { return sbp_; }
    LightButton* retryButton() const { return retry_; }
    // Shown when the payment was created but no browser opened its page.
    LightButton* copyLinkButton() const { return copyLink_; }
    TextLink* otherPeriodLink() const { return otherPeriod_; }
    EmailLogin* login() const { return login_; }
    TextLink* changeEmailLink() const { return login_->changeEmailLink(); }
    QLineEdit* emailField() const { return login_->emailField(); }
    QLineEdit* codeField() const { return login_->codeField(); }
    LightButton* sendButton() const { return login_->sendButton(); }
    LightButton* continueButton() const { return login_->codeButton(); }
    Spinner* loadingIndicator() const { return loading_; }
    ErrorLine* errorLine() const { return errorLine_; }
    IconButton* closeButton() const { return close_; }

    void chooseTariff(const Tariff& tariff);
    void buy(bool card);
    void retry();
    void sendCode();
    void continueLogin();

    void done(int result) override;

private:
    void render();
    void renderTiles();
    bool alive() const { return !closed_; }
    QCoro::Task<> _quickPrice(int days);
    QCoro::Task<> _load();
    QCoro::Task<> _buy(int days, bool card);
    void _signedIn();
    void showStep(BuyStep step);
    void focusStep();

    AppController* controller_;
    QPointer<QWidget> host_;
    std::optional<std::vector<Tariff>> _tariffs;
    std::optional<QString> _error;
    std::optional<int> _buyingDays;
    BuyStep _step = BuyStep::tariffs;
    std::optional<Tariff> _selected;
    std::optional<bool> _buyingCard;
    bool closed_ = false;
    std::vector<Tariff> tilesShown_;
    bool tilesBuilt_ = false;

    QLabel* title_;
    IconButton* close_;
    QWidget* tariffsPage_;
    QWidget* methodPage_;
    EmailLogin* login_;
    Spinner* loading_;
    QVBoxLayout* tileColumn_;
    std::vector<ChoiceTile*> tiles_;
    LightButton* retry_;
    LightButton* copyLink_;
    std::optional<QUrl> paymentLink_;
    QLabel* heading_;
    ChoiceTile* card_;
    ChoiceTile* sbp_;
    TextLink* otherPeriod_;
    ErrorLine* errorLine_;
};

// Opens the dialog over `context`'s window and completes when it closes. Installed as the
// opener of showTariffs.
QCoro::Task<> openTariffDialog(QWidget* context, AppController* controller,
                               std::optional<int> days);

// The best tariff: the lowest price per day, the earlier one on a tie; -1 for an empty list.
int bestTariffIndex(const std::vector<Tariff>& tariffs);
