#include "ui/power_pane.h"

#include "state/app_controller.h"
#include "ui/power_ring.h"
#include "ui/status_pill.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/accessible_value.h"
#include "ui/widgets/flag.h"
#include "ui/widgets/second_tick.h"
#include "ui/widgets/see_through.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// A small icon drawn by our own code, as a label-sized widget.
class IconMark : public QWidget {
public:
    IconMark(Icon icon, QRgb colour, int size, QWidget* parent)
        : QWidget(parent), icon_(icon), colour_(colour) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintIcon(p, icon_, rect(), palette::color(colour_));
    }

private:
    Icon icon_;
    QRgb colour_;
};

// The chosen server under the ring: its flag over its title; a click opens the servers.
class ServerChip : public QWidget {
    Q_OBJECT // its own class name, so the accessibility interface with a value is chosen
        public : ServerChip(std::function<void()> open, QWidget* parent)
        : QWidget(parent), open_(std::move(open)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus); // a click opens the servers; no focus ring from it
        setAccessibleName(QStringLiteral("Сервер"));
        setAccessibleValue(this, QString());
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (rect().contains(event->position().toPoint()))
            open_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
            event->key() == Qt::Key_Space)
            open_();
        else
            QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette::color(palette::white), 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }

private:
    std::function<void()> open_;
};

} // namespace

PowerPane::PowerPane(AppController* controller, std::function<void()> openServers,
                     std::function<void()> openKey, QWidget* parent)
    : QScrollArea(parent), controller_(controller), openServers_(std::move(openServers)),
      openKey_(std::move(openKey)) {
    setAccessibleName(QStringLiteral("VPN"));

    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(20, 28, 20, 20);
    column->setSpacing(metrics::paneSpacing);

    // One tick for the ring and the pill: both show the elapsed time of the same sample.
    tick_ = new SecondTick([controller] { return controller->now(); }, this);
    ring_ = new PowerRing(tick_, body_);
    column->addWidget(ring_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    tile_ = new ServerChip(openServers_, body_);
    auto* tileColumn = new QVBoxLayout(tile_);
    tileColumn->setContentsMargins(10, 6, 10, 6);
    tileColumn->setSpacing(6);
    flag_ = new Flag(QString(), metrics::serverFlagSize, tile_);
    tileColumn->addWidget(flag_, 0, Qt::AlignHCenter);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    bolt_ = new IconMark(Icon::bolt, palette::amber, 18, tile_);
    title_ = new QLabel(tile_);
    title_->setTextFormat(Qt::PlainText); // server names come from the subscription
    title_->setFont(fonts::ui(fonts::large + 2, QFont::DemiBold));
    title_->setStyleSheet(QStringLiteral("color: white"));
    titleRow->addStretch();
    titleRow->addWidget(bolt_);
    titleRow->addWidget(title_);
    titleRow->addStretch();
    tileColumn->addLayout(titleRow);
    column->addWidget(tile_, 0, Qt::AlignHCenter);

    pill_ = new StatusPill(tick_, body_);
    column->addWidget(pill_, 0, Qt::AlignHCenter);

    traffic_ = new TrafficStats(body_);
    column->addWidget(traffic_, 0, Qt::AlignHCenter);

    error_ = new QLabel(body_);
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    error_->setAlignment(Qt::AlignCenter);
    error_->setFont(fonts::ui(fonts::small + 1));
    error_->setStyleSheet(
        QStringLiteral("color: %1").arg(palette::color(palette::lightRed).name()));
    column->addWidget(error_);

    setSeeThroughContent(this, body_);
    connect(controller, &AppController::changed, this, &PowerPane::render);
    render();
}

int PowerPane::ringSizeFor(int width, int height) {
    const double size = std::min({double(width - metrics::ringSideMargin),
                                  metrics::ringHeightShare * height, double(metrics::ringMax)});
    return qMax(0, int(size));
}

void PowerPane::applyRingSize() {
    ring_->setRingSize(ringSizeFor(viewport()->width(), viewport()->height()));
}

void PowerPane::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    applyRingSize();
}

void PowerPane::render() {
    const AppState& state = controller_->state();
    // The entry is used in place: this copy (a shared pointer) keeps its list alive even if
    // something below replaced the controller's state meanwhile.
    const ServerList servers = state.servers;
    const ServerChoice* choice = findChoice(servers, state.selectedId.value_or(QString()));
    const bool canToggle = state.status != VpnStatus::noKey && state.status != VpnStatus::expired;
    const bool needsPick = !choice && !state.servers.empty();

    std::function<void()> press;
    if (canToggle && needsPick)
        press = openServers_;
    else if (canToggle)
        press = [controller = controller_] {
            uitasks::launch(controller->toggle(), &controller->log(), QStringLiteral("VPN"));
        };
    else if (state.status == VpnStatus::noKey)
        press = openKey_;
    ring_->setInputs(state.status, state.connectedAt, press);

    tile_->setVisible(choice != nullptr);
    if (choice) {
        flag_->setCode(choice->flag);
        bolt_->setVisible(choice->isAuto);
        title_->setText(choice->title);
        setAccessibleValue(tile_, choice->title);
    }

    pill_->setInputs(state.status, state.connectedAt,
                     state.status == VpnStatus::noKey ? openKey_ : std::function<void()>());
    pill_->setBlocking(controller_->protection() == Protection::blocking);

    traffic_->setVisible(state.status == VpnStatus::connected || state.rx > 0 || state.tx > 0);
    traffic_->setBytes(state.rx, state.tx);

    const bool showError = state.error && state.status != VpnStatus::expired;
    error_->setVisible(showError);
    if (showError)
        error_->setText(*state.error);
}

#include "power_pane.moc"
