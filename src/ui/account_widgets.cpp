#include "ui/account_widgets.h"

#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

QString css(QRgb colour) {
    return palette::color(colour).name(QColor::HexArgb);
}

// The card of a modal sheet: the app's violet with a faint white border.
class SheetCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(rect().topLeft(), rect().bottomRight());
        fill.setColorAt(0, palette::color(palette::backgroundTop));
        fill.setColorAt(1, palette::color(palette::backgroundMiddle));
        p.setPen(QPen(palette::color(palette::sidePanelBorder), 1));
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 24, 24);
    }
};

} // namespace

ModalSheet::ModalSheet(QWidget* parent, int maxCardWidth)
    : QDialog(parent ? parent->window() : nullptr,
              Qt::FramelessWindowHint | Qt::Dialog | Qt::NoDropShadowWindowHint),
      card_(new SheetCard(this)), column_(new QVBoxLayout(card_)), maxCardWidth_(maxCardWidth) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    column_->setContentsMargins(24, 22, 24, 24);
    column_->setSpacing(12);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(card_, 100);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    card_->setMaximumWidth(maxCardWidth);
    card_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    if (parentWidget())
        parentWidget()->installEventFilter(this);
    followParent();
}

QRect ModalSheet::cardRect() const {
    return card_->geometry();
}

void ModalSheet::followParent() {
    if (QWidget* host = parentWidget())
        setGeometry(QRect(host->mapToGlobal(QPoint(0, 0)), host->size()));
    else
        resize(maxCardWidth_ + 80, 520);
    // The card takes its full width when the window allows it.
    card_->setFixedWidth(qMax(200, qMin(maxCardWidth_, width() - 32)));
}

void ModalSheet::showEvent(QShowEvent* event) {
    followParent();
    QDialog::showEvent(event);
}

bool ModalSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        followParent();
    return QDialog::eventFilter(watched, event);
}

void ModalSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(10, 0, 30, 140));
}

void ModalSheet::mousePressEvent(QMouseEvent* event) {
    if (!card_->geometry().contains(event->position().toPoint())) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}

// ---------------------------------------------------------------------------------------------

TextLink::TextLink(const QString& text, std::function<void()> action, QWidget* parent)
    : ActivatableButton(parent) {
    setFont(fonts::ui(fonts::body, QFont::DemiBold));
    setLabel(text);
    setAction(std::move(action));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void TextLink::setLabel(const QString& text) {
    if (text == this->text())
        return;
    setText(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize TextLink::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(text()) + 8, fontMetrics().height() + 8);
}

void TextLink::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = font();
    const bool active = isEnabled() && hasAction();
    f.setUnderline(active);
    p.setFont(f);
    p.setPen(palette::color(active ? palette::white : palette::paleLilac));
    p.drawText(rect().adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (showsFocus()) {
        p.setPen(QPen(palette::color(palette::white), 1, Qt::DotLine));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

// ---------------------------------------------------------------------------------------------

ErrorLine::ErrorLine(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setFont(fonts::ui(fonts::body - 1));
    setStyleSheet(QStringLiteral("color: %1").arg(css(palette::lightRed)));
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    hide();
}

void ErrorLine::set(const std::optional<QString>& error) {
    setText(error.value_or(QString()));
    setVisible(error.has_value());
}

// ---------------------------------------------------------------------------------------------

Spinner::Spinner(int side, QWidget* parent, QColor colour)
    : QWidget(parent), turn_(new QVariantAnimation(this)), colour_(colour) {
    setFixedSize(side, side);
    turn_->setStartValue(0.0);
    turn_->setEndValue(1.0);
    turn_->setDuration(1000);
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    turn_->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    turn_->stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double phase = turn_->currentValue().isValid() ? turn_->currentValue().toDouble() : 0.2;
    paintSpinner(p, QRectF(rect()).adjusted(2, 2, -2, -2), phase, colour_,
                 qMax(2.0, width() / 10.0));
}

// ---------------------------------------------------------------------------------------------

namespace accountui {

const char* const troubleshootingText =
    "1. Выключите и снова включите VPN.\n"
    "2. Выберите другой сервер или «Самый быстрый».\n"
    "3. Проверьте срок подписки в настройках.\n"
    "4. Переключите сеть: другой Wi\u2011Fi или раздачу с телефона.\n"
    "5. Выключите другие VPN и прокси на компьютере.\n"
    "\n"
    "Не помогло — напишите в поддержку.";

QLabel* heading(const QString& text, QWidget* parent, double size) {
    auto* label = new QLabel(text, parent);
    label->setFont(fonts::ui(size, QFont::ExtraBold));
    label->setStyleSheet(QStringLiteral("color: white"));
    label->setWordWrap(true);
    return label;
}

QLabel* body(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(fonts::ui(fonts::body));
    label->setStyleSheet(QStringLiteral("color: %1").arg(css(palette::paleLilac)));
    label->setWordWrap(true);
    return label;
}

namespace {
QString fieldStyle() {
    return QStringLiteral("QLineEdit { background: %1; color: white; border: 1px solid %2;"
                          " border-radius: 12px; padding: 8px 12px; }"
                          "QLineEdit:focus { border: 1px solid white; }"
                          "QLineEdit:disabled { color: %3; }")
        .arg(css(palette::whiteFaint), css(palette::whiteBorder), css(palette::paleLilac));
}
} // namespace

QLineEdit* emailField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(QStringLiteral("name@example.com"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    field->setFont(fonts::ui(fonts::body + 1));
    field->setStyleSheet(fieldStyle());
    field->setAccessibleName(QStringLiteral("Email"));
    return field;
}

QLineEdit* codeField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(QStringLiteral("000000"));
    field->setMaxLength(6);
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    QFont font = fonts::mono(26, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    field->setFont(font);
    field->setStyleSheet(fieldStyle());
    field->setAccessibleName(QStringLiteral("Код"));
    return field;
}

ModalSheet* askSignOut(QWidget* parent, std::function<void()> onYes) {
    auto* sheet = new ModalSheet(parent, 360);
    sheet->setWindowTitle(QStringLiteral("Выйти из аккаунта?"));
    sheet->column()->addWidget(heading(QStringLiteral("Выйти из аккаунта?"), sheet->card()));
    sheet->column()->addWidget(
        body(QStringLiteral("VPN выключится. Войти снова можно по email и коду из письма."),
             sheet->card()));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new TextLink(
        QStringLiteral("Отмена"), [sheet] { sheet->reject(); }, sheet->card());
    auto* leave = new LightButton(
        QStringLiteral("Выйти"), [sheet] { sheet->accept(); }, sheet->card());
    cancel->setObjectName(QStringLiteral("cancel"));
    leave->setObjectName(QStringLiteral("confirm"));
    buttons->addWidget(cancel);
    buttons->addSpacing(8);
    buttons->addWidget(leave);
    sheet->column()->addLayout(buttons);
    QObject::connect(sheet, &QDialog::accepted, sheet, [onYes = std::move(onYes)] {
        if (onYes)
            onYes();
    });
    sheet->open();
    return sheet;
}

ModalSheet* showTroubleshooting(QWidget* parent) {
    auto* sheet = new ModalSheet(parent, 400);
    sheet->setWindowTitle(QStringLiteral("Не работает VPN?"));
    sheet->column()->addWidget(heading(QStringLiteral("Не работает VPN?"), sheet->card()));
    // Numbered lines with a hanging indent: a wrapped line stays under its text, not under its
    // number. A screen reader gets the whole text at once.
    const QString whole = QString::fromUtf8(troubleshootingText);
    auto* text = new QWidget(sheet->card());
    text->setObjectName(QStringLiteral("text"));
    text->setAccessibleName(whole);
    auto* grid = new QGridLayout(text);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    static const QRegularExpression numbered(QStringLiteral("^(\\d+\\.)\\s+(.*)$"));
    int row = 0;
    for (const QString& line : whole.split(QLatin1Char('\n'))) {
        if (line.isEmpty()) {
            grid->setRowMinimumHeight(row++, 4);
            continue;
        }
        // The fastest entry's name is one unit: it never breaks across lines.
        QString shown = line;
        shown.replace(QStringLiteral("«Самый быстрый»"), QStringLiteral("«Самый\u00A0быстрый»"));
        const QRegularExpressionMatch m = numbered.match(shown);
        auto* item = body(m.hasMatch() ? m.captured(2) : shown, text);
        item->setObjectName(QStringLiteral("item"));
        item->setStyleSheet(QStringLiteral("color: white"));
        item->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (m.hasMatch()) {
            auto* number = body(m.captured(1), text);
            number->setObjectName(QStringLiteral("number"));
            number->setStyleSheet(QStringLiteral("color: white"));
            number->setWordWrap(false);
            grid->addWidget(number, row, 0, Qt::AlignTop | Qt::AlignRight);
            grid->addWidget(item, row, 1);
        } else {
            grid->addWidget(item, row, 0, 1, 2);
        }
        ++row;
    }
    sheet->column()->addWidget(text);
    sheet->open();
    return sheet;
}

} // namespace accountui
