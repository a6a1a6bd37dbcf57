#pragma once

#include "core/app_api.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class AppController;
class LightButton;
class QLabel;
class QHBoxLayout;
class Ticking;

// "1 мес", "3 мес", "12 мес", else "<days> дн.".
QString quickTariffLabel(int days);
// Whole roubles, remainder dropped: "290 ₽".
QString quickTariffPrice(qint64 priceKopeks);

// One chip of the quick tariff row: the label over the price.
class TariffChip;

// The row of quick tariff chips. Shows the default three until the controller's answer has
// arrived; each chip opens the tariff dialog with its period preselected.
class QuickTariffs : public QWidget {
    Q_OBJECT
public:
    explicit QuickTariffs(AppController* controller, QWidget* parent = nullptr);

    // Asks the controller for its (cached) list and shows it.
    void render();
    // The tariffs the chips show now, in order.
    const std::vector<Tariff>& shown() const { return shown_; }
    std::vector<TariffChip*> chips() const { return chips_; }

private:
    QCoro::Task<> request();
    void show(const std::vector<Tariff>& tariffs);

    AppController* controller_;
    QHBoxLayout* row_;
    std::vector<TariffChip*> chips_;
    std::vector<Tariff> shown_;
    bool pending_ = false;
};

class TariffChip : public QWidget {
    Q_OBJECT
public:
    explicit TariffChip(QWidget* parent = nullptr);
    void setTariff(const Tariff& tariff);
    QString label() const { return label_; }
    QString price() const { return price_; }
    int days() const { return days_; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void clicked(int days);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString label_;
    QString price_;
    int days_ = 0;
};

// The subscription's end date, what is left, a progress bar and, when renewal is due, the
// "Продлить" button with the quick tariffs. Drawn only when the state has an expiry; kept in a
// Ticking holder so it advances every 30 seconds.
class SubscriptionCard : public QWidget {
    Q_OBJECT
public:
    explicit SubscriptionCard(AppController* controller, QWidget* parent = nullptr);

    void render(const QDateTime& now);

    QString title() const;
    QString subtitle() const;
    bool urgent() const { return urgent_; }
    double progress() const { return progress_; }
    LightButton* renewButton() const { return renew_; }
    QuickTariffs* quickTariffs() const { return tariffs_; }

    // The card inside its 30-second holder, as the panes place it.
    static Ticking* inTicking(AppController* controller, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Bar;
    AppController* controller_;
    QLabel* title_;
    Bar* bar_;
    QLabel* subtitle_;
    LightButton* renew_;
    QuickTariffs* tariffs_;
    bool urgent_ = false;
    std::optional<bool> subtitleUrgent_; // the colour the subtitle's style sheet has
    double progress_ = 0;
};
