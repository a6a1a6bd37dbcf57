#include "ui/status_pill.h"

#include "core/format.h"
#include "ui/style/animations.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/widgets/accessible_value.h"
#include "ui/widgets/second_tick.h"

#include <QPainter>
#include <chrono>

namespace {
QFont pillFont() {
    return fonts::ui(fonts::body - 1, QFont::DemiBold);
}
} // namespace

StatusPill::StatusPill(SecondTick* tick, QWidget* parent) : ActivatableButton(parent), tick_(tick) {
    setFont(pillFont());
    setAccessibleName(QStringLiteral("Состояние VPN"));
    setAccessibleValue(this, currentText());
    // A tick redraws only while a start time is known (the elapsed time is all that moves).
    connect(tick_, &SecondTick::ticked, this, [this] {
        if (connectedAt_ && status_ == VpnStatus::connected) {
            setAccessibleValue(this, currentText());
            update();
        }
    });
    setFixedHeight(metrics::pillHeight);
}

void StatusPill::setInputs(VpnStatus status, std::optional<QDateTime> connectedAt,
                           std::function<void()> tap) {
    const bool changed =
        status != status_ || connectedAt != connectedAt_ || hasAction() != static_cast<bool>(tap);
    status_ = status;
    connectedAt_ = connectedAt;
    tick_->follow(connectedAt_);
    setAction(std::move(tap));
    // Without a tap action the pill is not a control: it takes no focus.
    setFocusPolicy(hasAction() ? Qt::StrongFocus : Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents, !hasAction());
    if (changed) {
        setAccessibleValue(this, currentText());
        updateGeometry();
        update();
    }
}

void StatusPill::setBlocking(bool blocking) {
    if (blocking == blocking_)
        return;
    blocking_ = blocking;
    setAccessibleName(currentText());
    updateGeometry();
    update();
}

QString StatusPill::currentText() const {
    if (blocking_ && status_ != VpnStatus::connected)
        return QStringLiteral("Интернет заблокирован до подключения VPN");
    switch (status_) {
    case VpnStatus::noKey:
        return QStringLiteral("Войдите в аккаунт");
    case VpnStatus::off:
        return QStringLiteral("VPN отключён");
    case VpnStatus::connecting:
        return QStringLiteral("Подключение…");
    case VpnStatus::connected: {
        QString text = QStringLiteral("VPN подключён");
        if (connectedAt_)
            text += QStringLiteral(" ") + tick_->elapsedText();
        return text;
    }
    case VpnStatus::noServer:
        return QStringLiteral("Нет связи с сервером");
    case VpnStatus::expired:
        return QStringLiteral("Подписка закончилась");
    }
    return QString();
}

QRgb StatusPill::background() const {
    switch (status_) {
    case VpnStatus::noKey:
    case VpnStatus::off:
        return palette::pillNeutral;
    case VpnStatus::connecting:
        return palette::pillConnecting;
    case VpnStatus::connected:
        return palette::pillConnected;
    case VpnStatus::noServer:
    case VpnStatus::expired:
        return palette::pillFailed;
    }
    return palette::pillNeutral;
}

Icon StatusPill::icon() const {
    switch (status_) {
    case VpnStatus::noKey:
        return Icon::keyOff;
    case VpnStatus::off:
        return Icon::lockOpen;
    case VpnStatus::connecting:
        return Icon::sync;
    case VpnStatus::connected:
        return Icon::lockClosed;
    case VpnStatus::noServer:
        return Icon::cloudOff;
    case VpnStatus::expired:
        return Icon::lockClock;
    }
    return Icon::info;
}

QSize StatusPill::sizeHint() const {
    // Sized for the text with the widest figures, so the ticking time never resizes the pill.
    QString sample = currentText();
    for (QChar& ch : sample)
        if (ch.isDigit())
            ch = QLatin1Char('0');
    const int textWidth = QFontMetrics(pillFont()).horizontalAdvance(sample);
    return QSize(14 + 16 + metrics::pillIconGap + textWidth + 16, metrics::pillHeight);
}

void StatusPill::paintEvent(QPaintEvent*) {
    ++repaints_;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pill itself is copied: only the time in it changes every second.
    const bool focus = showsFocus();
    const QRgb fill = background();
    background_.draw(p, QPointF(0, 0), size(), devicePixelRatioF(),
                     QStringLiteral("%1 %2").arg(fill).arg(int(focus)), [&](QPainter& cp) {
                         const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
                         cp.setPen(focus ? QPen(Qt::white, 1.5) : QPen(Qt::NoPen));
                         cp.setBrush(palette::color(fill));
                         cp.drawRoundedRect(box, box.height() / 2, box.height() / 2);
                     });
    const QString text = currentText();
    const QFontMetricsF fm(pillFont());
    const double iconSize = 16;
    const double content = iconSize + metrics::pillIconGap + fm.horizontalAdvance(text);
    double x = (width() - content) / 2;
    paintIcon(p, icon(), QRectF(x, (height() - iconSize) / 2, iconSize, iconSize), Qt::white);
    x += iconSize + metrics::pillIconGap;
    p.setPen(Qt::white);
    p.setFont(pillFont());
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// ---------------------------------------------------------------------------------------------

TrafficStats::TrafficStats(QWidget* parent) : QWidget(parent) {
    setMaximumWidth(metrics::trafficMaxWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(78);
    setAccessibleName(QStringLiteral("Трафик"));
    setAccessibleValue(this, QString());
}

void TrafficStats::setBytes(qint64 rx, qint64 tx) {
    if (rx == rx_ && tx == tx_)
        return;
    rx_ = rx;
    tx_ = tx;
    setAccessibleValue(this, receivedText() + QStringLiteral("; ") + sentText());
    update();
}

QString TrafficStats::receivedText() const {
    const TrafficAmount amount = fmt(qMax<qint64>(rx_, 0));
    return amount.number + QStringLiteral(" ") + QStringLiteral("Получено, ") + amount.unit;
}

QString TrafficStats::sentText() const {
    const TrafficAmount amount = fmt(qMax<qint64>(tx_, 0));
    return amount.number + QStringLiteral(" ") + QStringLiteral("Передано, ") + amount.unit;
}

QSize TrafficStats::sizeHint() const {
    return QSize(metrics::trafficMaxWidth, 78);
}

void TrafficStats::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The card is copied; the counters on it change with every traffic poll.
    card_.draw(p, QPointF(0, 0), size(), devicePixelRatioF(), QString(), [this](QPainter& cp) {
        const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        cp.setPen(QPen(palette::color(palette::sidePanelBorder), 1));
        cp.setBrush(palette::color(palette::whiteFaint));
        cp.drawRoundedRect(card, metrics::cardRadius, metrics::cardRadius);
        cp.setPen(palette::color(palette::sidePanelBorder));
        cp.drawLine(QPointF(width() / 2.0, 14), QPointF(width() / 2.0, height() - 14));
    });

    const QFont numberFont = fonts::ui(fonts::title, QFont::Bold);
    const QFont captionFont = fonts::ui(fonts::small);
    const QFontMetricsF numberMetrics(numberFont);
    struct Half {
        Icon icon;
        qint64 bytes;
        QString label;
    };
    const Half halves[] = {{Icon::arrowDownCircle, rx_, QStringLiteral("Получено")},
                           {Icon::arrowUpCircle, tx_, QStringLiteral("Передано")}};
    for (int i = 0; i < 2; ++i) {
        const QRectF half(i * width() / 2.0, 0, width() / 2.0, height());
        const TrafficAmount amount = fmt(qMax<qint64>(halves[i].bytes, 0));
        const double iconSize = 20;
        const double numberWidth = numberMetrics.horizontalAdvance(amount.number);
        const double rowWidth = iconSize + 8 + numberWidth;
        const double rowTop = 14;
        const double x = half.center().x() - rowWidth / 2;
        paintIcon(p, halves[i].icon,
                  QRectF(x, rowTop + (numberMetrics.height() - iconSize) / 2, iconSize, iconSize),
                  palette::color(palette::paleLilac));
        p.setFont(numberFont);
        p.setPen(Qt::white);
        p.drawText(QRectF(x + iconSize + 8, rowTop, numberWidth + 2, numberMetrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, amount.number);
        p.setFont(captionFont);
        p.setPen(palette::color(palette::paleLilac));
        p.drawText(QRectF(half.left(), rowTop + numberMetrics.height() + 2, half.width(), 18),
                   Qt::AlignHCenter | Qt::AlignTop,
                   halves[i].label + QStringLiteral(", ") + amount.unit);
    }
}
