#pragma once

#include "state/app_state.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/layer_cache.h"

#include <QDateTime>
#include <QFont>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QPainter;
class QVariantAnimation;
class SecondTick;

// The ease-out timing curve of CSS: a cubic Bézier with control points (0, 0) and (0.58, 1).
double easeOut(double t);

// Three expanding rings around a centre. Repaints only when the progress changed.
class WavesPainter {
public:
    WavesPainter(double progress, double innerRadius, double outerRadius)
        : progress_(progress), inner_(innerRadius), outer_(outerRadius) {}
    void paint(QPainter& painter, const QPointF& centre) const;
    bool shouldRepaint(const WavesPainter& previous) const {
        return previous.progress_ != progress_;
    }
    double progress() const { return progress_; }

private:
    double progress_;
    double inner_;
    double outer_;
};

// The layer behind the ring (1.6 times its size): the connected glow and the waves. It is a
// widget of its own so the waves' frames repaint only it.
class RingBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit RingBackdrop(QWidget* parent);
    void setRing(double size, double glow, std::optional<double> waves);
    int repaints() const { return repaints_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintGlow(QPainter& painter) const;

    double size_ = 0;
    double glow_ = 0;
    std::optional<double> waves_;
    int repaints_ = 0;
    LayerCache glowLayer_;
};

// The large circular power button. Given its size, the status, the connection start, the
// elapsed-time tick it shares with the status pill, and the press action (none disables it), it
// draws the discs, the face with the power symbol, the status label and the elapsed time, a spinner
// while connecting, and plays three cycles of waves on entering the connected status.
class PowerRing : public ActivatableButton {
    Q_OBJECT
public:
    explicit PowerRing(SecondTick* tick, QWidget* parent = nullptr);
    ~PowerRing() override;

    void setRingSize(int size);
    int ringSize() const { return size_; }
    // New inputs; runs the synchronisation (waves, timer).
    void setInputs(VpnStatus status, std::optional<QDateTime> connectedAt,
                   std::function<void()> press);

    VpnStatus status() const { return status_; }
    QString label() const { return statusWords(status_); }
    // The elapsed time shown, or empty when none is shown.
    QString elapsedText() const;
    bool wavesRunning() const;
    double wavesProgress() const;
    bool ticking() const;
    RingBackdrop* backdrop() const { return backdrop_; }
    QVariantAnimation* wavesAnimation() const { return waves_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Where the face's symbol, label and elapsed time go (the time's box is empty when none
    // is shown).
    struct FaceLayout {
        QRectF symbol;
        QRectF label;
        QRectF elapsed;
        QStringList labelLines;
        QFont labelFont;
        QFont timeFont;
    };
    FaceLayout faceLayout(const QString& elapsed) const;
    // Discs, spinner, shadow, face, focus ring and symbol: everything but the two lines of text.
    void paintLayers(QPainter& painter, const QColor& symbolColour, const QRectF& symbol,
                     bool spinner) const;
    void _sync();
    void placeBackdrop();
    QColor symbolColour() const;
    // The connected glow's strength, 0..1 (fading over 400 ms).
    double glowLevel() const;

    SecondTick* tick_;
    int size_ = 0;
    VpnStatus status_ = VpnStatus::noKey;
    std::optional<QDateTime> connectedAt_;
    bool wasConnected_ = false;
    QVariantAnimation* waves_;
    QVariantAnimation* glow_;
    QVariantAnimation* face_;
    QVariantAnimation* spinner_;
    QPointer<RingBackdrop> backdrop_;
    // The still layers, drawn again only when the colour, focus or symbol place change.
    LayerCache layers_;
};
