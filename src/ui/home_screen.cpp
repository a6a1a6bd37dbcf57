#include "ui/home_screen.h"

#include "state/app_controller.h"
#include "ui/nav.h"
#include "ui/pane_slots.h"
#include "ui/power_pane.h"
#include "ui/servers_pane.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/widgets/reading_order.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

HomeScreen::HomeScreen(AppController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The first drawing opens the key section when no key is stored, else the servers.
    _section = controller->state().maskedKey ? Section::servers : Section::key;
    // Registered before the panes exist, so the section rules run before the panes redraw.
    connect(controller, &AppController::changed, this, &HomeScreen::_onState);

    rail_ = new NavRail(this);
    bar_ = new NavBar(this);
    power_ = new PowerPane(
        controller, [this] { _go(Section::servers); }, [this] { _go(Section::key); }, this);
    servers_ = new ServersPane(
        controller, [this] { _go(Section::key); }, this);

    connect(rail_, &NavRail::chosen, this, [this](int index) {
        static constexpr Section rail[] = {Section::servers, Section::key, Section::settings};
        _go(rail[index]);
    });
    connect(bar_, &NavBar::chosen, this, [this](int index) { _go(static_cast<Section>(index)); });
    setMinimumSize(360, 480);
    _render();
}

HomeScreen::~HomeScreen() {
    disconnect(controller_, nullptr, this, nullptr);
}

bool HomeScreen::isWide() const {
    return width() >= metrics::wideThreshold;
}

void HomeScreen::_go(Section section) {
    const bool changed = section != _section;
    _section = section;
    _render();
    if (changed)
        Q_EMIT sectionChanged(section);
}

void HomeScreen::_onState() {
    const AppState& state = controller_->state();
    const bool hasKey = state.maskedKey.has_value();
    const bool wasKeyed = _hadKey.value_or(hasKey);
    _hadKey = hasKey;
    // An anonymous first key (the trial fetched at first start) takes the user from the key
    // section to the servers once; a key from the e-mail login leaves the key pane in place.
    // Nothing else here changes the layout: the panes redraw themselves, and laying the window
    // out on every change (a traffic poll every 2 s) would repaint all of it.
    if (!wasKeyed && hasKey && state.anon && _section == Section::key) {
        _section = Section::servers;
        _render();
        Q_EMIT sectionChanged(_section);
    }
}

QWidget* HomeScreen::keyPane() {
    if (!key_)
        key_ = createKeyPane(
            controller_, [this] { _go(Section::servers); }, this);
    return key_;
}

QWidget* HomeScreen::settingsPane() {
    if (!settings_)
        settings_ = createSettingsPane(controller_, this);
    return settings_;
}

QWidget* HomeScreen::_pane(Section section) {
    switch (section) {
    case Section::home:
    case Section::servers:
        return servers_;
    case Section::key:
        return keyPane();
    case Section::settings:
        return settingsPane();
    }
    return servers_;
}

void HomeScreen::_render() {
    if (isWide())
        _wide();
    else
        _narrow();
    if (page_) {
        page_->setGeometry(rect());
        page_->raise();
    }
}

QRect HomeScreen::sidePanelRect() const {
    return QRect(metrics::railWidth, metrics::sidePanelMargin, metrics::sidePanelWidth,
                 height() - 2 * metrics::sidePanelMargin);
}

void HomeScreen::_wide() {
    bar_->hide();
    rail_->setGeometry(0, 0, metrics::railWidth, height());
    rail_->show();
    // `home` has no place of its own here: it counts as servers.
    const Section shown = _section == Section::home ? Section::servers : _section;
    rail_->setCurrent(shown == Section::servers ? 0 : shown == Section::key ? 1 : 2);
    QWidget* side = _pane(shown);
    for (QWidget* pane : {static_cast<QWidget*>(servers_), key_, settings_})
        if (pane && pane != side)
            pane->hide();
    side->setGeometry(sidePanelRect().adjusted(4, 8, -4, -8));
    side->show();
    const int powerLeft = metrics::railWidth + metrics::sidePanelWidth;
    power_->setGeometry(powerLeft, 0, width() - powerLeft, height());
    power_->show();
    update();
}

void HomeScreen::_narrow() {
    rail_->hide();
    const QRect content(0, 0, width(), height() - metrics::navBarHeight);
    bar_->setGeometry(0, content.bottom() + 1, width(), metrics::navBarHeight);
    bar_->setCurrent(static_cast<int>(_section));
    bar_->show();
    QWidget* shown = _section == Section::home ? static_cast<QWidget*>(power_) : _pane(_section);
    for (QWidget* pane :
         {static_cast<QWidget*>(power_), static_cast<QWidget*>(servers_), key_, settings_})
        if (pane && pane != shown)
            pane->hide();
    shown->setGeometry(content);
    shown->show();
    update();
}

void HomeScreen::pushPage(QWidget* page) {
    if (page_ && page_ != page)
        page_->deleteLater();
    page_ = page;
    page->setParent(this);
    page->setGeometry(rect());
    page->show();
    page->raise();
    page->setFocus();
}

void HomeScreen::popPage() {
    if (page_)
        page_->deleteLater();
    page_ = nullptr;
}

QRect HomeScreen::noticeArea() const {
    if (isWide())
        return sidePanelRect().adjusted(0, 0, 0, -4);
    return QRect(0, height() - metrics::navBarHeight, width(), metrics::navBarHeight - 2);
}

QList<QWidget*> HomeScreen::focusStops() {
    if (page_)
        return focusStopsInReadingOrder(page_);
    QList<QWidget*> stops;
    if (isWide()) {
        stops += focusStopsInReadingOrder(rail_);
        stops += focusStopsInReadingOrder(
            _pane(_section == Section::home ? Section::servers : _section));
        stops += focusStopsInReadingOrder(power_);
    } else {
        stops += focusStopsInReadingOrder(_section == Section::home ? power_ : _pane(_section));
        stops += focusStopsInReadingOrder(bar_);
    }
    return stops;
}

bool HomeScreen::moveFocus(bool next) {
    return moveFocusAlong(focusStops(), next);
}

bool HomeScreen::focusNextPrevChild(bool next) {
    return moveFocus(next) || QWidget::focusNextPrevChild(next);
}

HomeScreen* HomeScreen::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* home = qobject_cast<HomeScreen*>(w))
            return home;
    return nullptr;
}

void HomeScreen::resizeEvent(QResizeEvent*) {
    _render();
}

void HomeScreen::paintEvent(QPaintEvent*) {
    // Drawn every time, clipped to the region being repainted (the ring's one-second tick
    // repaints a band): a kept window-sized layer would cost 2.7 MB at a ratio of 1, four times
    // that at 2, for a saving of well under a millisecond per repaint.
    QPainter p(this);
    paintBackground(p);
}

void HomeScreen::paintBackground(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(rect().topLeft(), rect().bottomRight());
    background.setColorAt(0, palette::color(palette::backgroundTop));
    background.setColorAt(0.5, palette::color(palette::backgroundMiddle));
    background.setColorAt(1, palette::color(palette::backgroundBottom));
    p.fillRect(rect(), background);

    // Two soft glows centred beyond the top-right and bottom-left corners.
    const double radius = metrics::glowDiameter / 2.0;
    auto glow = [&](QPointF centre, QRgb colour) {
        QRadialGradient gradient(centre, radius);
        QColor transparent = palette::color(colour);
        transparent.setAlpha(0);
        gradient.setColorAt(0, palette::color(colour));
        gradient.setColorAt(1, transparent);
        p.fillRect(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius),
                   gradient);
    };
    glow(QPointF(width() + 60, -60), palette::glowTopRight);
    glow(QPointF(-60, height() + 60), palette::glowBottomLeft);

    if (isWide()) {
        p.setPen(QPen(palette::color(palette::sidePanelBorder), 1));
        p.setBrush(palette::color(palette::sidePanel));
        p.drawRoundedRect(QRectF(sidePanelRect()).adjusted(0.5, 0.5, -0.5, -0.5),
                          metrics::sidePanelRadius, metrics::sidePanelRadius);
    }
}
