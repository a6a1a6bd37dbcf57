#pragma once

#include "state/app_state.h"
#include "ui/icons.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/layer_cache.h"

#include <QDateTime>
#include <functional>
#include <optional>

class SecondTick;

// The status badge under the ring: background colour, icon and text carry the status. While
// connected it shows the elapsed time of the tick it shares with the ring.
class StatusPill : public ActivatableButton {
    Q_OBJECT
public:
    explicit StatusPill(SecondTick* tick, QWidget* parent = nullptr);

    void setInputs(VpnStatus status, std::optional<QDateTime> connectedAt,
                   std::function<void()> tap);
    // The leak protection holds while the tunnel is down: the pill says the internet is blocked.
    void setBlocking(bool blocking);
    QString currentText() const;
    QRgb background() const;
    Icon icon() const;
    QSize sizeHint() const override;
    int repaints() const { return repaints_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SecondTick* tick_;
    VpnStatus status_ = VpnStatus::noKey;
    std::optional<QDateTime> connectedAt_;
    bool blocking_ = false;
    int repaints_ = 0;
    LayerCache background_;
};

// Received and sent traffic, side by side, in a card at most 360 logical pixels wide.
class TrafficStats : public QWidget {
    Q_OBJECT
public:
    explicit TrafficStats(QWidget* parent = nullptr);
    void setBytes(qint64 rx, qint64 tx);
    QString receivedText() const; // "12,5 МБ"-style number and caption, for tests
    QString sentText() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 rx_ = -1;
    qint64 tx_ = -1;
    LayerCache card_;
};
