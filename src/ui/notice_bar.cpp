#include "ui/notice_bar.h"

#include "ui/home_screen.h"
#include "ui/style/fonts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

NoticeBar::NoticeBar(QWidget* host)
    : QWidget(host), label_(new QLabel(this)), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("noticeBar"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 12, 18, 12);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(fonts::ui(fonts::body));
    label_->setStyleSheet(QStringLiteral("color: white"));
    row->addWidget(label_);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &QWidget::hide);
    host->installEventFilter(this);
    QWidget::hide();
}

NoticeBar* NoticeBar::of(QWidget* host) {
    return host ? host->findChild<NoticeBar*>(QStringLiteral("noticeBar"),
                                              Qt::FindDirectChildrenOnly)
                : nullptr;
}

NoticeBar* NoticeBar::show(QWidget* host, const QString& text, std::chrono::milliseconds duration) {
    if (!host)
        return nullptr;
    NoticeBar* bar = of(host);
    if (!bar)
        bar = new NoticeBar(host);
    bar->label_->setText(text);
    bar->setAccessibleName(text);
    bar->place();
    bar->QWidget::show();
    bar->raise();
    bar->timer_->start(duration);
    return bar;
}

QString NoticeBar::text() const {
    return label_->text();
}

void NoticeBar::place() {
    QWidget* host = parentWidget();
    // On the home screen, its notice area; elsewhere (a pushed page) the host's bottom.
    QRect area = host->rect().adjusted(0, 0, 0, -14);
    auto* home = qobject_cast<HomeScreen*>(host);
    if (!home)
        home = host->findChild<HomeScreen*>();
    if (home) {
        home->installEventFilter(this); // its layout follows the host's size a moment later
        if (!home->page())
            area =
                QRect(home->mapTo(host, home->noticeArea().topLeft()), home->noticeArea().size());
    }
    const int width = qMin(area.width() - 24, 560);
    const int height = qMax(44, label_->heightForWidth(width - 36) + 24);
    setGeometry(area.left() + (area.width() - width) / 2, area.bottom() + 1 - height, width,
                height);
}

bool NoticeBar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize &&
        (watched == parentWidget() || qobject_cast<HomeScreen*>(watched)))
        place();
    return QWidget::eventFilter(watched, event);
}

void NoticeBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1E, 0x1B, 0x2E, 235));
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}

void showWindowNotice(QWidget* context, const QString& text) {
    if (context)
        NoticeBar::show(context->window(), text);
}
