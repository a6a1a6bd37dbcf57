/*
 * Draws a circular power button, plus a separate backdrop widget placed behind it that paints the
 * connected glow and the expanding waves. PowerRing owns four animations: waves, glow, face colour
 * and spinner. setInputs stores the status, connection start and press action, then _sync starts
 * or stops those animations and hands the start time to the shared SecondTick. The waves and glow
 * animations push their values into the backdrop through setRing, so wave frames repaint only the
 * backdrop and not the ring. The ring caches its still layers in a LayerCache, draws text on every
 * paint, and on each tick repaints only the elapsed-time box.
 */
#include "ui/power_ring.h"

#include "core/format.h"
#include "ui/icons.h"
#include "ui/style/animations.h"
#include "ui/style/fonts.h"
#include "ui/style/palette.h"
#include "ui/widgets/accessible_value.h"
#include "ui/widgets/second_tick.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>
#include <QtMath>
#include <chrono>
#include <cmath>

// Inputs at or outside 0 and 1 are returned unchanged. Worked point: at s = 0.5, x = 0.2175 +
// 0.125 = 0.3425 and y = 0.375 + 0.125 = 0.5, so easeOut(0.3425) is about 0.5.
double easeOut(double t) {
    if (t <= 0 || t >= 1)
        return t;
    // x(s) = 3(1-s)s^2 * 0.58 + s^3 is increasing on [0, 1]: find s with x(s) = t by bisection,
    // then y(s) = 3(1-s)s^2 + s^3.
    auto x = [](double s) { return 3 * (1 - s) * s * s * 0.58 + s * s * s; };
    double lo = 0, hi = 1;
    // Forty halvings shrink the bracket to 2^-40 of the unit interval, far finer than any
    // on-screen radius difference.
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (x(mid) < t ? lo : hi) = mid;
    }
    const double s = (lo + hi) / 2;
    return 3 * (1 - s) * s * s + s * s * s;
}

// The three rings share one progress value but are offset by a third of a cycle each, so one is
// always near its start, one mid-way and one near the end.
void WavesPainter::paint(QPainter& painter, const QPointF& centre) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 3; ++i) {
        // Example: with progress 0.5, ring 2 gets 2/3 + 0.5 = 1.1667, which wraps to 0.1667.
        double t = std::fmod(i / 3.0 + progress_, 1.0);
        // fmod keeps the sign of its first operand, so a negative progress would leave t negative
        // without this wrap.
        if (t < 0)
            t += 1.0;
        const double e = easeOut(t);
        // The radius eases from inner to outer. The backdrop passes 0.3 and 0.8 times the ring
        // size.
        const double radius = inner_ + e * (outer_ - inner_);
        // Quadratic fade: at t = 0.5 this gives 0.25, so the fill alpha is 0.025 and the outline
        // alpha about 0.14. Each ring vanishes as it reaches the outer radius.
        const double fade = (1 - t) * (1 - t);
        QColor fill(255, 255, 255);
        fill.setAlphaF(fade * 0.1);
        QColor line(255, 255, 255);
        line.setAlphaF(fade * 0.55);
        painter.setPen(QPen(line, 2));
        painter.setBrush(fill);
        painter.drawEllipse(centre, radius, radius);
    }
    painter.restore();
}

// ---------------------------------------------------------------------------------------------

RingBackdrop::RingBackdrop(QWidget* parent) : QWidget(parent) {
    // Clicks pass through the backdrop to the ring and to the widgets beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void RingBackdrop::setRing(double size, double glow, std::optional<double> waves) {
    // The radii are given as 0 because shouldRepaint compares only progress. A change also counts
    // when waves appear or disappear.
    const bool wavesChanged =
        waves.has_value() != waves_.has_value() ||
        (waves && WavesPainter(*waves, 0, 0).shouldRepaint(WavesPainter(*waves_, 0, 0)));
    // Identical inputs skip the repaint, so repeated calls from placeBackdrop and the animation
    // handlers cost nothing.
    if (size == size_ && glow == glow_ && !wavesChanged)
        return;
    size_ = size;
    glow_ = glow;
    waves_ = waves;
    update();
}

void RingBackdrop::paintEvent(QPaintEvent*) {
    // Counts paints, exposed through repaints().
    ++repaints_;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // While waves run, every frame differs, so the glow is painted directly under them instead of
    // through the cache.
    if (waves_) {
        paintGlow(p);
        WavesPainter(*waves_, 0.3 * size_, 0.8 * size_)
            .paint(p, QPointF(width() / 2.0, height() / 2.0));
        return;
    }
    // Still: the glow is copied, so the ring's tick above it composes a band, not a gradient.
    if (glow_ > 0)
        glowLayer_.draw(p, QPointF(0, 0), size(), devicePixelRatioF(),
                        QStringLiteral("%1 %2").arg(size_).arg(glow_),
                        [this](QPainter& cp) { paintGlow(cp); });
}

void RingBackdrop::paintGlow(QPainter& p) const {
    if (glow_ <= 0)
        return;
    // Pink glow around the outer disc: blur 60, spread 4.
    const QPointF centre(width() / 2.0, height() / 2.0);
    // Worked numbers for size 200: inner 104 and outer 164. The colour is solid up to radius 84,
    // which is stop (104 - 20) / 164 ≈ 0.51, then fades to clear at 164.
    const double inner = size_ / 2 + 4;
    const double outer = inner + 60;
    QRadialGradient gradient(centre, outer);
    QColor colour = palette::color(palette::ringGlow);
    // The glow level scales the palette colour's own alpha, so 0.5 halves it.
    colour.setAlphaF(colour.alphaF() * glow_);
    QColor clear = colour;
    // The end stop is the same colour with zero alpha, so the gradient fades in transparency only
    // and does not shift in hue.
    clear.setAlpha(0);
    gradient.setColorAt(0, colour);
    gradient.setColorAt((inner - 20) / outer, colour);
    gradient.setColorAt(1, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(centre, outer, outer);
}

// ---------------------------------------------------------------------------------------------

PowerRing::PowerRing(SecondTick* tick, QWidget* parent)
    : ActivatableButton(parent), tick_(tick), waves_(new QVariantAnimation(this)),
      glow_(new QVariantAnimation(this)), face_(new QVariantAnimation(this)),
      spinner_(new QVariantAnimation(this)) {
    setAccessibleName(QStringLiteral("VPN"));
    setAccessibleValue(this, label());
    waves_->setStartValue(0.0);
    waves_->setEndValue(1.0);
    waves_->setDuration(int(animations::wavesCycle.count()));
    waves_->setLoopCount(animations::wavesCycles);
    // Each wave frame forwards the current progress, size and glow to the backdrop, which repaints
    // only when the progress actually moved.
    connect(waves_, &QVariantAnimation::valueChanged, this, [this] {
        if (backdrop_)
            backdrop_->setRing(size_, glowLevel(),
                               wavesRunning() ? std::optional<double>(wavesProgress())
                                              : std::nullopt);
    });
    connect(waves_, &QAbstractAnimation::finished, this, [this] {
        // Rewinding after the last cycle leaves the animation at its start. The backdrop is then
        // told there are no waves, so it falls back to the cached still glow.
        waves_->setCurrentTime(0);
        if (backdrop_)
            backdrop_->setRing(size_, glowLevel(), std::nullopt);
        update();
    });

    glow_->setDuration(int(animations::outerDiscFade.count()));
    // Start and end are both 0 until _sync sets a real fade.
    glow_->setStartValue(0.0);
    glow_->setEndValue(0.0);
    connect(glow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (backdrop_)
            backdrop_->setRing(size_, value.toDouble(),
                               wavesRunning() ? std::optional<double>(wavesProgress())
                                              : std::nullopt);
    });

    face_->setDuration(int(animations::faceFade.count()));
    face_->setStartValue(palette::color(palette::ringSymbolDisabled));
    face_->setEndValue(palette::color(palette::ringSymbolDisabled));
    connect(face_, &QVariantAnimation::valueChanged, this, [this] { update(); });

    spinner_->setStartValue(0.0);
    spinner_->setEndValue(1.0);
    spinner_->setDuration(int(animations::spinnerTurn.count()));
    // A loop count of -1 makes the spinner turn until it is stopped.
    spinner_->setLoopCount(-1);
    connect(spinner_, &QVariantAnimation::valueChanged, this, [this] { update(); });

    // Only the elapsed time moves: repainting just its line keeps the translucent layers
    // beneath (backdrop, glow, window background) from being composed again every second.
    connect(tick_, &SecondTick::ticked, this, [this] {
        const QString elapsed = elapsedText();
        // Empty means not connected or no start time, so there is nothing to refresh.
        if (elapsed.isEmpty())
            return;
        setAccessibleValue(this, label() + QStringLiteral(" ") + elapsed);
        // The 2-pixel padding covers antialiased glyph edges outside the text box.
        update(faceLayout(elapsed).elapsed.toAlignedRect().adjusted(-2, -2, 2, 2));
    });

    // The backdrop is a sibling of the ring, a child of the same parent, so it can extend beyond
    // the ring's bounds. Without a parent there is no backdrop, and every backdrop_ use is
    // guarded.
    if (parent) {
        backdrop_ = new RingBackdrop(parent);
        backdrop_->lower();
    }
}

PowerRing::~PowerRing() {
    waves_->stop();
    // backdrop_ is a QPointer, so it is null if the parent already destroyed the backdrop.
    if (backdrop_)
        backdrop_->deleteLater();
}

void PowerRing::setRingSize(int size) {
    // Negative sizes clamp to 0, which makes paintEvent draw nothing.
    size = qMax(0, size);
    if (size == size_)
        return;
    size_ = size;
    setFixedSize(size, size);
    placeBackdrop();
    update();
}

void PowerRing::setInputs(VpnStatus status, std::optional<QDateTime> connectedAt,
                          std::function<void()> press) {
    const bool statusChanged = status != status_;
    // The old status and enabled state are captured before the fields are overwritten below, since
    // the face fade depends on comparing them.
    const bool enabledBefore = hasAction();
    // The elapsed line appearing or going moves the symbol and label: a whole repaint.
    if (connectedAt.has_value() != connectedAt_.has_value())
        update();
    status_ = status;
    connectedAt_ = connectedAt;
    setAction(std::move(press));
    const QString elapsed = elapsedText();
    setAccessibleValue(this, elapsed.isEmpty() ? label() : label() + QStringLiteral(" ") + elapsed);
    // Only a visible ring fades, and only when the status or the enabled state changed.
    if ((statusChanged || enabledBefore != hasAction()) && isVisible()) {
        // The face's symbol colour fades over 300 ms (a hidden ring just takes the new one).
        const QColor target = symbolColour();
        face_->stop();
        // Restarting from the current animated colour lets an interrupted fade continue from its
        // mid colour instead of jumping. Without a valid value the fade starts at the target.
        face_->setStartValue(face_->currentValue().isValid() ? face_->currentValue()
                                                             : QVariant(target));
        face_->setEndValue(target);
        face_->start();
        update();
    }
    // _sync reads status_ and connectedAt_, so it must run after they are stored.
    _sync();
}

void PowerRing::_sync() {
    const bool connected = status_ == VpnStatus::connected;
    // Waves start only on the transition into connected, so a repeated connected status does not
    // replay them.
    if (connected && !wasConnected_) {
        waves_->stop();
        waves_->setCurrentTime(0);
        waves_->start();
        update();
    } else if (!connected && waves_->state() == QAbstractAnimation::Running) {
        waves_->stop();
        waves_->setCurrentTime(0);
        if (backdrop_)
            backdrop_->setRing(size_, glowLevel(), std::nullopt);
        update();
    }
    // Example: disconnecting while the glow is fading in at 0.6 fades it from 0.6 to 0, with no
    // jump to 1.
    if (connected != wasConnected_ && isVisible()) {
        // The outer disc's glow fades in or out over 400 ms.
        const double from = glow_->state() == QAbstractAnimation::Running
                                ? glow_->currentValue().toDouble()
                                : (wasConnected_ ? 1.0 : 0.0);
        glow_->stop();
        glow_->setStartValue(from);
        glow_->setEndValue(connected ? 1.0 : 0.0);
        glow_->start();
    } else if (connected != wasConnected_) {
        glow_->stop();
        if (backdrop_)
            backdrop_->setRing(size_, connected ? 1.0 : 0.0,
                               wavesRunning() ? std::optional<double>(wavesProgress())
                                              : std::nullopt);
    }
    // Updated only after both branches above, which need the previous value.
    wasConnected_ = connected;

    if (status_ == VpnStatus::connecting) {
        // A hidden ring does not start the spinner; showEvent starts it when the ring appears.
        if (spinner_->state() != QAbstractAnimation::Running && isVisible())
            spinner_->start();
    } else {
        spinner_->stop();
    }

    // The tick is given the start time on every sync, including nullopt.
    tick_->follow(connectedAt_);
}

bool PowerRing::wavesRunning() const {
    return waves_->state() == QAbstractAnimation::Running;
}

double PowerRing::wavesProgress() const {
    return waves_->currentValue().toDouble();
}

bool PowerRing::ticking() const {
    return tick_->running();
}

QString PowerRing::elapsedText() const {
    if (status_ != VpnStatus::connected || !connectedAt_)
        return QString();
    return tick_->elapsedText();
}

QColor PowerRing::symbolColour() const {
    // A ring with no press action uses the disabled colour whatever the status.
    if (!hasAction())
        return palette::color(palette::ringSymbolDisabled);
    return palette::color(status_ == VpnStatus::connected ? palette::ringSymbolConnected
                                                          : palette::ringSymbol);
}

void PowerRing::placeBackdrop() {
    if (!backdrop_)
        return;
    // Example: size 200 gives 320 + 128 = 448, a square centred on the ring's centre in the shared
    // parent's coordinates.
    const int side = qRound(size_ * 1.6) + 2 * 64; // room for the glow's blur
    backdrop_->setGeometry(x() + width() / 2 - side / 2, y() + height() / 2 - side / 2, side, side);
    backdrop_->setRing(size_, glowLevel(),
                       wavesRunning() ? std::optional<double>(wavesProgress()) : std::nullopt);
    // Keeps the backdrop directly beneath the ring in the sibling stacking order.
    backdrop_->stackUnder(this);
}

void PowerRing::moveEvent(QMoveEvent*) {
    placeBackdrop();
}
void PowerRing::resizeEvent(QResizeEvent*) {
    placeBackdrop();
}

void PowerRing::showEvent(QShowEvent* event) {
    if (backdrop_)
        backdrop_->show();
    // Resumes the spinner that hideEvent stopped, or that _sync skipped while the ring was hidden.
    if (status_ == VpnStatus::connecting && spinner_->state() != QAbstractAnimation::Running)
        spinner_->start();
    ActivatableButton::showEvent(event);
}

void PowerRing::hideEvent(QHideEvent* event) {
    // Nothing to animate while hidden (the narrow layout's other sections).
    spinner_->stop();
    ActivatableButton::hideEvent(event);
}

void PowerRing::paintLayers(QPainter& p, const QColor& symbolColour, const QRectF& symbol,
                            bool spinner) const {
    const double a = size_;
    // The face diameter is 0.6 of the ring. The middle disc has radius 0.4a and the spinner 0.35a,
    // so the spinner runs between them.
    const double c = 0.6 * a;
    const QPointF centre(a / 2, a / 2);

    // Outer disc: white at 8 % with a 1.5-pixel border of white at 25 %.
    p.setPen(QPen(palette::color(palette::whiteBorder), 1.5));
    p.setBrush(palette::color(palette::whiteRing));
    // Inset by half the 1.5-pixel pen, so the border stays inside the widget.
    p.drawEllipse(centre, a / 2 - 0.75, a / 2 - 0.75);

    // Middle disc: diagonal gradient from white at 35 % to white at 12 %.
    const double middle = 0.4 * a;
    QLinearGradient gradient(centre - QPointF(middle, middle), centre + QPointF(middle, middle));
    // 89 and 31 out of 255 are the 35 % and 12 % alphas.
    gradient.setColorAt(0, QColor(255, 255, 255, 89));
    gradient.setColorAt(1, QColor(255, 255, 255, 31));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(centre, middle, middle);

    if (spinner) {
        const double r = 0.35 * a;
        paintSpinner(p, QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r),
                     spinner_->currentValue().toDouble(), Qt::white, 3);
    }

    // The face with a soft dark shadow below it.
    for (int i = 4; i >= 1; --i) {
        QColor shade = palette::color(palette::ringFaceShadow);
        shade.setAlphaF(shade.alphaF() / i);
        p.setBrush(shade);
        p.drawEllipse(centre + QPointF(0, 2 + i * 1.5), c / 2 + i, c / 2 + i);
    }
    p.setBrush(Qt::white);
    p.drawEllipse(centre, c / 2, c / 2);
    if (showsFocus()) {
        p.setPen(QPen(palette::color(palette::ringSymbol), 2));
        p.setBrush(Qt::NoBrush);
        // The focus outline sits 4 pixels inside the face edge.
        p.drawEllipse(centre, c / 2 - 4, c / 2 - 4);
        p.setPen(Qt::NoPen);
    }
    paintIcon(p, Icon::power, symbol, symbolColour);
}

void PowerRing::paintEvent(QPaintEvent*) {
    // A zero size has nothing to draw, and the cache would get an empty QSize.
    if (size_ <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool fading = face_->state() == QAbstractAnimation::Running;
    // During a fade the animated colour is used; otherwise the colour follows the current status
    // and action.
    const QColor colour = fading ? face_->currentValue().value<QColor>() : symbolColour();
    const bool spinner = status_ == VpnStatus::connecting;
    const QString elapsed = elapsedText();
    // The symbol's place depends on whether a time shows.
    const FaceLayout face = faceLayout(elapsed);
    // Spinner frames and fading colours change on every frame, so caching them would only add a
    // copy.
    if (spinner || fading) {
        // Moving layers: drawn as they are.
        paintLayers(p, colour, face.symbol, spinner);
    } else {
        // The key holds the inputs that change the cached pixels besides the size: colour, focus
        // and whether the symbol moved up for a time line.
        const QString key = QStringLiteral("%1 %2 %3")
                                .arg(colour.rgba())
                                .arg(int(showsFocus()))
                                .arg(int(elapsed.isEmpty()));
        layers_.draw(p, QPointF(0, 0), QSize(size_, size_), devicePixelRatioF(), key,
                     [&](QPainter& cp) { paintLayers(cp, colour, face.symbol, false); });
    }

    p.setFont(face.labelFont);
    p.setPen(palette::color(palette::ringLabel));
    // Text is drawn after the layers on every paint, so tick updates never invalidate the cache.
    p.drawText(face.label, Qt::AlignHCenter | Qt::AlignTop,
               face.labelLines.join(QLatin1Char('\n')));
    if (!elapsed.isEmpty()) {
        p.setFont(face.timeFont);
        p.setPen(palette::color(palette::ringElapsed));
        p.drawText(face.elapsed, Qt::AlignHCenter | Qt::AlignTop, elapsed);
    }
}

namespace {

// The width of the face's disc (radius r, centred at 0) across the band from y0 to y1.
double chordWidth(double r, double y0, double y1) {
    // The band is limited by its edge farther from the centre, where the disc is narrowest.
    // Example: r = 60 and a band from 30 to 50 gives 2·√(3600 − 2500) ≈ 66.3. A band beyond r
    // gives 0.
    const double dy = std::max(std::abs(y0), std::abs(y1));
    return dy >= r ? 0.0 : 2 * std::sqrt(r * r - dy * dy);
}

// The label split at the space nearest its middle.
QStringList twoLines(const QString& text) {
    // Example: in "ab cd ef" the middle is 4 and the spaces are at 2 and 5. Position 5 is nearer,
    // so the result is "ab cd" and "ef". Ties keep the earlier space, and text with no space stays
    // one line.
    const int middle = int(text.size()) / 2;
    int best = -1;
    for (int i = 0; i < text.size(); ++i)
        if (text[i] == QLatin1Char(' ') &&
            (best < 0 || std::abs(i - middle) < std::abs(best - middle)))
            best = i;
    if (best < 0)
        return {text};
    return {text.left(best), text.mid(best + 1)};
}

} // namespace

PowerRing::FaceLayout PowerRing::faceLayout(const QString& elapsed) const {
    // Symbol, label and elapsed time, one above the other, centred on the face. The label keeps
    // a clear margin inside the face at every size: it shrinks a little, then goes on two
    // centred lines, then shrinks further, until every line fits the disc where it stands.
    const double a = size_;
    // Worked numbers for size 200: c = 120, symbol 38.4, gap 7.2, margin 8.4, and base label size
    // 10.
    const double c = 0.6 * a;
    const QPointF centre(a / 2, a / 2);
    const double symbol = 0.32 * c;
    const double gap = 0.06 * c;
    const double margin = std::max(0.07 * c, 6.0);
    const double baseSize = qMax(0.065 * c, 10.0);
    const QString words = label();

    FaceLayout face;
    face.timeFont = fonts::ui(qMax(0.09 * c, 13.0), QFont::DemiBold);
    const QFontMetricsF timeMetrics(face.timeFont);
    // The extra 2 pixels match the gap placed above the elapsed box.
    const double timeHeight = elapsed.isEmpty() ? 0 : 2 + timeMetrics.height();

    // Each attempt writes into face directly, so whichever attempt succeeds, or the last one
    // tried, is what is returned.
    auto attempt = [&](double size, const QStringList& lines) {
        face.labelFont = fonts::ui(size, QFont::Medium);
        face.labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        face.labelLines = lines;
        const QFontMetricsF metrics(face.labelFont);
        const double lineHeight = metrics.height();
        // The whole stack is centred vertically on the face.
        const double total = symbol + gap + lineHeight * lines.size() + timeHeight;
        double y = centre.y() - total / 2;
        face.symbol = QRectF(centre.x() - symbol / 2, y, symbol, symbol);
        y += symbol + gap;
        face.label = QRectF(0, y, a, lineHeight * lines.size());
        face.elapsed = elapsed.isEmpty()
                           ? QRectF()
                           : QRectF(0, face.label.bottom() + 2, a, timeMetrics.height());
        for (int i = 0; i < lines.size(); ++i) {
            // The line's top is measured from the disc centre, which is what chordWidth expects.
            const double top = face.label.top() + i * lineHeight - centre.y();
            // The glyphs' ink lies within ascent and descent of the line.
            const double room =
                chordWidth(c / 2, top + metrics.leading(), top + lineHeight) - 2 * margin;
            if (metrics.horizontalAdvance(lines[i]) > room)
                return false;
        }
        return true;
    };
    // The one-line form may shrink to 80 % of the base size, but not below 8. For base 10 that
    // tries 10, 9.5, 9, 8.5 and 8.
    const double smallest = std::max(0.8 * baseSize, 8.0);
    const QStringList one{words};
    const QStringList split = twoLines(words);
    for (double size = baseSize; size >= smallest; size -= 0.5)
        if (attempt(size, one))
            return face;
    // The two-line form restarts at the base size and may go down to 6.
    for (double size = baseSize; size >= 6.0; size -= 0.5)
        if (attempt(size, split))
            return face;
    return face; // the smallest two-line form: a ring too small for any text
}

double PowerRing::glowLevel() const {
    // Mid-fade the animated value is used; otherwise the level is fully on or off by status.
    if (glow_->state() == QAbstractAnimation::Running)
        return glow_->currentValue().toDouble();
    return status_ == VpnStatus::connected ? 1.0 : 0.0;
}
