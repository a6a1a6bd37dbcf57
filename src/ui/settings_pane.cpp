#include "ui/settings_pane.h"

#include "state/app_controller.h"
#include "ui/account_widgets.h"
#include "ui/home_screen.h"
#include "ui/logs_screen.h"
#include "ui/settings_cards.h"
#include "ui/style/fonts.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/message_banner.h"
#include "ui/widgets/see_through.h"
#include "ui/widgets/subscription_card.h"
#include "ui/widgets/ticking.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

SettingsEntry::SettingsEntry(Icon icon, const QString& text, QRgb colour,
                             std::function<void()> action, QWidget* parent)
    : ActivatableButton(parent), icon_(icon), colour_(palette::color(colour)) {
    setText(text);
    setAccessibleName(text);
    setFont(fonts::ui(fonts::body + 1, QFont::DemiBold));
    setAction(std::move(action));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Moves over the entry light it again after a dialog took the hover away.
    setMouseTracking(true);
}

QSize SettingsEntry::sizeHint() const {
    return QSize(200, 46);
}

bool SettingsEntry::isHighlighted() const {
    return hovered_ || isDown() || showsFocus();
}

bool SettingsEntry::event(QEvent* event) {
    // A dialog opened from the entry takes the pointer without a leave event reaching it: the
    // hover ends when the window loses activation, not when the dialog closes.
    if (event->type() == QEvent::WindowDeactivate && hovered_) {
        hovered_ = false;
        update();
    }
    return ActivatableButton::event(event);
}

void SettingsEntry::mouseMoveEvent(QMouseEvent* event) {
    if (!hovered_) {
        hovered_ = true;
        update();
    }
    ActivatableButton::mouseMoveEvent(event);
}

void SettingsEntry::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    ActivatableButton::enterEvent(event);
}

void SettingsEntry::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    ActivatableButton::leaveEvent(event);
}

void SettingsEntry::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isHighlighted()) {
        p.setPen(Qt::NoPen);
        p.setBrush(palette::color(isDown() ? palette::whiteTile : palette::whiteFaint));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    if (showsFocus()) {
        p.setPen(QPen(palette::color(palette::white), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
    }
    paintIcon(p, icon_, QRectF(12, (height() - 22) / 2.0, 22, 22), colour_);
    p.setPen(colour_);
    p.setFont(font());
    p.drawText(rect().adjusted(48, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---------------------------------------------------------------------------------------------

SettingsPane::SettingsPane(AppController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setAccessibleName(QStringLiteral("Настройки"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    outer->addWidget(scroll_);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Настройки"), content);
    title->setFont(fonts::ui(fonts::title + 2, QFont::ExtraBold));
    title->setStyleSheet(QStringLiteral("color: white"));
    column->addWidget(title);

    bannerColumn_ = new QVBoxLayout;
    bannerColumn_->setSpacing(10);
    column->addLayout(bannerColumn_);

    subscription_ = SubscriptionCard::inTicking(controller, content);
    column->addWidget(subscription_);
    devices_ = new OtherDevicesCard(controller, content);
    column->addWidget(devices_);
    update_ = new UpdateCard(controller, content);
    column->addWidget(update_);
    autostart_ = new AutostartCard(controller, content);
    column->addWidget(autostart_);
    leakProtection_ = new LeakProtectionCard(controller, content);
    column->addWidget(leakProtection_);

    auto open = [controller](QUrl (*page)()) {
        return [controller, page] {
            uitasks::launch(controller->openUrl(page()), &controller->log(),
                            QStringLiteral("Открыть страницу"));
        };
    };
    auto* entries = new QVBoxLayout;
    entries->setSpacing(2);
    const struct {
        Icon icon;
        const char* text;
        std::function<void()> action;
    } list[] = {
        {Icon::receipt, "Логи", [this] { openLogs(); }},
        {Icon::help, "Не работает VPN?", [this] { accountui::showTroubleshooting(this); }},
        {Icon::mail, "Связаться с поддержкой",
         [controller] {
             uitasks::launch(controller->openUrl(webpages::support(controller->platform())),
                             &controller->log(), QStringLiteral("Открыть страницу"));
         }},
        {Icon::document, "Оферта", open(webpages::offer)},
        {Icon::shield, "Политика конфиденциальности", open(webpages::privacy)},
    };
    for (const auto& item : list) {
        auto* entry = new SettingsEntry(item.icon, QString::fromUtf8(item.text), palette::white,
                                        item.action, content);
        entries->addWidget(entry);
        entries_.push_back(entry);
    }
    logout_ = new SettingsEntry(
        Icon::logout, QStringLiteral("Выйти из аккаунта"), palette::lightRed,
        [this] { confirmLogout(); }, content);
    entries->addWidget(logout_);
    entries_.push_back(logout_);
    column->addLayout(entries);

    version_ = new QLabel(
        QStringLiteral("Q-VPN · версия ") + QString::fromLatin1(AppController::version), content);
    version_->setFont(fonts::ui(fonts::small));
    version_->setStyleSheet(
        QStringLiteral("color: %1").arg(palette::color(palette::paleLilac).name()));
    version_->setAlignment(Qt::AlignHCenter);
    column->addWidget(version_);
    column->addStretch(1);

    setSeeThroughContent(scroll_, content);
    connect(controller, &AppController::changed, this, &SettingsPane::render);
    render();
}

std::vector<MessageBanner*> SettingsPane::banners() const {
    std::vector<MessageBanner*> shown;
    for (MessageBanner* banner : banners_)
        if (!banner->isHidden())
            shown.push_back(banner);
    return shown;
}

SettingsEntry* SettingsPane::entry(const QString& text) const {
    for (SettingsEntry* e : entries_)
        if (e->text() == text)
            return e;
    return nullptr;
}

void SettingsPane::render() {
    const AppState& state = controller_->state();
    const bool hasKey = state.maskedKey.has_value();

    // Banners are reused in order; extra ones are hidden, never destroyed mid-click.
    const std::vector<AppMessage> messages = controller_->bannerMessages();
    while (banners_.size() < messages.size()) {
        auto* banner = new MessageBanner(controller_, scroll_->widget());
        bannerColumn_->addWidget(banner);
        banners_.push_back(banner);
    }
    for (std::size_t i = 0; i < banners_.size(); ++i) {
        if (i < messages.size()) {
            banners_[i]->setMessage(messages[i]);
            banners_[i]->show();
        } else {
            banners_[i]->hide();
        }
    }

    // The card's holder hides the card itself when there is no expiry.
    subscription_->setVisible(hasKey && state.expireAt.has_value());
    devices_->setVisible(hasKey);
    if (hasKey)
        devices_->render();
    update_->render();
    autostart_->render();
    leakProtection_->render();
    logout_->setVisible(hasKey);
}

void SettingsPane::openLogs() {
    auto* page = new LogsScreen(controller_, controller_->coreLogFile());
    if (HomeScreen* home = HomeScreen::of(this)) {
        home->pushPage(page);
    } else {
        // Outside a home screen (the gallery, a test): a window of its own.
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->resize(size());
        page->show();
    }
}

void SettingsPane::confirmLogout() {
    AppController* controller = controller_;
    accountui::askSignOut(this, [controller] {
        uitasks::launch(controller->removeKey(), &controller->log(), QStringLiteral("Выход"));
    });
}
