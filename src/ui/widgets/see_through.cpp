#include "ui/widgets/see_through.h"

#include <QScrollArea>
#include <QString>

namespace {

QString thinScrollBar() {
    return QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 3px;"
        " min-height: 30px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
}

void paintsNoBackground(QWidget* widget) {
    widget->setAutoFillBackground(false);
    widget->setAttribute(Qt::WA_TranslucentBackground, false);
    widget->setAttribute(Qt::WA_NoSystemBackground, false);
    widget->setAttribute(Qt::WA_OpaquePaintEvent, false);
}

} // namespace

void makeSeeThrough(QAbstractScrollArea* area, const QString& extraStyle) {
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral("%1 { background: transparent; }")
                            .arg(QString::fromLatin1(area->metaObject()->className())) +
                        thinScrollBar() + extraStyle);
    paintsNoBackground(area->viewport());
}

void setSeeThroughContent(QScrollArea* area, QWidget* content) {
    makeSeeThrough(area, QString());
    // The area itself is no keyboard stop: it would take the focus without showing it.
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidgetResizable(true);
    area->setWidget(content);
    // After setWidget, which turns filling on.
    paintsNoBackground(content);
}
