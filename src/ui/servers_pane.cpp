#include "ui/servers_pane.h"

#include "state/app_controller.h"
#include "ui/icons.h"
#include "ui/server_list.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/buttons.h"
#include "ui/widgets/message_banner.h"
#include "ui/widgets/see_through.h"
#include "ui/widgets/subscription_card.h"
#include "ui/widgets/ticking.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

EmptyServers::EmptyServers(std::function<void()> openKey, QWidget* parent)
    : QWidget(parent), text_(new QLabel(this)),
      addKey_(new LightButton(QStringLiteral("Добавить ключ"), std::move(openKey), this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(14);
    column->addStretch(1);
    column->addSpacing(metrics::emptyIconSize); // the icon is painted here
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(fonts::ui(fonts::body));
    text_->setStyleSheet(
        QStringLiteral("color: %1").arg(palette::color(palette::paleLilac).name()));
    column->addWidget(text_);
    column->addWidget(addKey_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

void EmptyServers::render(bool hasKey, const std::optional<QString>& error) {
    if (hasKey)
        text_->setText(error.value_or(QStringLiteral("Загружаем серверы…")));
    else
        text_->setText(QStringLiteral("Добавьте ключ доступа,\nчтобы увидеть серверы"));
    addKey_->setVisible(!hasKey);
}

QString EmptyServers::text() const {
    return text_->text();
}

void EmptyServers::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double s = metrics::emptyIconSize;
    // Just above the text, centred.
    const double top = text_->geometry().top() - 14 - s;
    paintIcon(p, Icon::globeOff, QRectF((width() - s) / 2, top, s, s),
              palette::color(palette::paleLilac));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Enter, Return and Space on the current row choose it, like a click.
class ServerListView : public QListView {
public:
    using QListView::QListView;
    std::function<void(int)> choose;

protected:
    // Coming in by the keyboard lands on the chosen server (else the first row): a row with the
    // focus mark, never a list focused with nothing marked.
    void focusInEvent(QFocusEvent* event) override {
        if (!currentIndex().isValid() && model() && model()->rowCount() > 0) {
            int row = 0;
            for (int r = 0; r < model()->rowCount(); ++r)
                if (model()->index(r, 0).data(ServerListModel::SelectedRole).toBool())
                    row = r;
            setCurrentIndex(model()->index(row, 0));
        }
        QListView::focusInEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (currentIndex().isValid() && choose) {
                choose(currentIndex().row());
                return;
            }
            break;
        default:
            break;
        }
        QListView::keyPressEvent(event);
    }
};

} // namespace

ServersPane::ServersPane(AppController* controller, std::function<void()> openKey, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setAccessibleName(QStringLiteral("Серверы"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 8);
    column->setSpacing(12);

    bannerColumn_ = new QVBoxLayout;
    bannerColumn_->setSpacing(10);
    column->addLayout(bannerColumn_);

    card_ = SubscriptionCard::inTicking(controller, this);
    column->addWidget(card_);

    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("Серверы"), this);
    title->setFont(fonts::ui(fonts::title + 2, QFont::ExtraBold));
    title->setStyleSheet(QStringLiteral("color: white"));
    header->addWidget(title);
    header->addStretch();
    ping_ = new IconButton(Icon::speed, QStringLiteral("Проверить пинг"), this);
    reload_ = new IconButton(Icon::refresh, QStringLiteral("Обновить список"), this);
    header->addWidget(ping_);
    header->addWidget(reload_);
    column->addLayout(header);

    stack_ = new QStackedWidget(this);
    empty_ = new EmptyServers(std::move(openKey), stack_);
    auto* list = new ServerListView(stack_);
    list->choose = [this](int row) { selectRow(row); };
    list_ = list;
    model_ = new ServerListModel(this);
    list_->setModel(model_);
    list_->setItemDelegate(new ServerTileDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setMouseTracking(true);
    list_->setAccessibleName(QStringLiteral("Список серверов"));
    makeSeeThrough(list_, QString());
    connect(list_, &QListView::clicked, this,
            [this](const QModelIndex& index) { selectRow(index.row()); });
    stack_->addWidget(empty_);
    stack_->addWidget(list_);
    column->addWidget(stack_, 1);

    ping_->setAction([controller] {
        uitasks::launch(controller->pingAll(), &controller->log(), QStringLiteral("Пинг"));
    });
    reload_->setAction([controller] {
        uitasks::launch(controller->refresh(), &controller->log(),
                        QStringLiteral("Обновление списка"));
    });

    connect(controller, &AppController::changed, this, &ServersPane::render);
    render();
}

void ServersPane::selectRow(int row) {
    if (row < 0 || row >= model_->rowCount())
        return;
    uitasks::launch(controller_->select(model_->choice(row).id), &controller_->log(),
                    QStringLiteral("Выбор сервера"));
}

std::vector<MessageBanner*> ServersPane::banners() const {
    std::vector<MessageBanner*> shown;
    for (MessageBanner* banner : banners_)
        if (!banner->isHidden())
            shown.push_back(banner);
    return shown;
}

bool ServersPane::showsList() const {
    return stack_->currentWidget() == list_;
}

void ServersPane::render() {
    const AppState& state = controller_->state();

    // Banners are reused in order; extra ones are hidden, never destroyed mid-click.
    const std::vector<AppMessage> messages = controller_->bannerMessages();
    while (banners_.size() < messages.size()) {
        auto* banner = new MessageBanner(controller_, this);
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

    const bool hasKey = state.maskedKey.has_value();
    ping_->setEnabled(!state.servers.empty());
    ping_->setSpinning(state.pinging);
    reload_->setEnabled(hasKey);

    if (state.servers.empty()) {
        empty_->render(hasKey, state.error);
        stack_->setCurrentWidget(empty_);
    } else {
        stack_->setCurrentWidget(list_);
    }
    model_->setState(state.servers, state.selectedId, state.pings);
}
