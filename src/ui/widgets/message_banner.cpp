#include "ui/widgets/message_banner.h"

#include "state/app_controller.h"
#include "ui/home_screen.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/ui_tasks.h"
#include "ui/widgets/buttons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

MessageBanner::MessageBanner(AppController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller), title_(new QLabel(this)), text_(new QLabel(this)),
      button_(new LightButton(QString(), {}, this)),
      close_(new IconButton(Icon::close, QStringLiteral("Скрыть"), this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(metrics::cardPadding, 14, 8, metrics::cardPadding + 4);
    row->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    title_->setFont(fonts::ui(fonts::body + 1, QFont::ExtraBold));
    title_->setStyleSheet(QStringLiteral("color: white"));
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText); // the service's text is never markup
    text_->setFont(fonts::ui(fonts::small + 1, QFont::Light));
    text_->setStyleSheet(
        QStringLiteral("color: %1").arg(palette::color(palette::lightText).name()));
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::NoTextInteraction);
    text_->setOpenExternalLinks(false);
    column->addWidget(title_);
    column->addWidget(text_);
    column->addSpacing(2);
    column->addWidget(button_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    row->addWidget(close_, 0, Qt::AlignTop);
    close_->setIconColor(palette::color(palette::whiteCloseIcon));
    close_->setFixedSize(28, 28);
    close_->setAction([this] {
        uitasks::launch(controller_->dismissMessage(message_.id), &controller_->log(),
                        QStringLiteral("Скрыть сообщение"));
    });
    button_->setAction([this] { _act(); });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

void MessageBanner::setMessage(const AppMessage& message) {
    if (message == message_ && !title_->text().isNull())
        return;
    message_ = message;
    title_->setText(message.title);
    // The service's text is escaped (never interpreted as markup) and keeps its line breaks;
    // rich text only carries the 1.35 line height.
    text_->setTextFormat(Qt::RichText);
    text_->setText(QStringLiteral("<div style=\"line-height:135%\">") +
                   message.text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                   QStringLiteral("</div>"));
    text_->setVisible(!message.text.isEmpty());
    button_->setVisible(message.hasButton());
    button_->setLabel(message.button.value_or(QString()));
    setAccessibleName(message.title);
}

void MessageBanner::_act() {
    if (message_.action == QLatin1String("renew")) {
        uitasks::launch(showTariffs(window(), controller_, message_.days), &controller_->log(),
                        QStringLiteral("Тарифы"));
    } else if (message_.action == QLatin1String("url") && message_.url) {
        uitasks::launch(controller_->openUrl(*message_.url), &controller_->log(),
                        QStringLiteral("Открыть ссылку"));
    }
}

void MessageBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(0, 0, 0, -4);
    // Drop shadow: a few stacked translucent layers below the card.
    p.setPen(Qt::NoPen);
    for (int i = 1; i <= 3; ++i) {
        p.setBrush(QColor(20, 0, 40, 22));
        p.drawRoundedRect(card.translated(0, i * 1.2).adjusted(1, 0, -1, 0), metrics::cardRadius,
                          metrics::cardRadius);
    }
    QLinearGradient gradient(card.topLeft(), card.bottomRight());
    gradient.setColorAt(0, palette::color(palette::bannerStart));
    gradient.setColorAt(1, palette::color(palette::bannerEnd));
    p.setBrush(gradient);
    p.drawRoundedRect(card, metrics::cardRadius, metrics::cardRadius);
}
