#pragma once

#include <QScrollArea>
#include <functional>

class AppController;
class Flag;
class PowerRing;
class QLabel;
class SecondTick;
class StatusPill;
class TrafficStats;

// The main face: the power ring, the chosen server, the status pill, the traffic counters
// and the last error. Created once; re-renders from the controller's snapshot on every change.
class PowerPane : public QScrollArea {
    Q_OBJECT
public:
    PowerPane(AppController* controller, std::function<void()> openServers,
              std::function<void()> openKey, QWidget* parent = nullptr);

    // min(W - 40, 0.52 H, 320), no lower bound.
    static int ringSizeFor(int width, int height);

    PowerRing* ring() const { return ring_; }
    StatusPill* pill() const { return pill_; }
    TrafficStats* traffic() const { return traffic_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* serverTile() const { return tile_; }
    QLabel* serverTitle() const { return title_; }
    QWidget* serverBolt() const { return bolt_; }
    Flag* serverFlag() const { return flag_; }
    SecondTick* secondTick() const { return tick_; }

    void render();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyRingSize();

    AppController* controller_;
    std::function<void()> openServers_;
    std::function<void()> openKey_;
    QWidget* body_;
    SecondTick* tick_;
    PowerRing* ring_;
    QWidget* tile_;
    Flag* flag_;
    QWidget* bolt_;
    QLabel* title_;
    StatusPill* pill_;
    TrafficStats* traffic_;
    QLabel* error_;
};
