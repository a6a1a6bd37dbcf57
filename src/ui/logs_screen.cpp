#include "ui/logs_screen.h"

#include "core/local_stores.h"
#include "core/log_mask.h"
#include "state/app_controller.h"
#include "ui/home_screen.h"
#include "ui/notice_bar.h"
#include "ui/style/fonts.h"
#include "ui/style/palette.h"
#include "ui/widgets/buttons.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A selectable chip: white with violet text when selected, faint with white text otherwise.
class Chip : public QAbstractButton {
public:
    Chip(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setCheckable(true);
        setAutoExclusive(true);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setFont(fonts::ui(fonts::body - 1, QFont::DemiBold));
    }
    QSize sizeHint() const override {
        return QSize(fontMetrics().horizontalAdvance(text()) + 28, 32);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(isChecked() ? Qt::NoPen : QPen(palette::color(palette::whiteBorder), 1));
        p.setBrush(palette::color(isChecked() ? palette::white : palette::whiteFaint));
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        if (hasFocus()) {
            p.setPen(QPen(palette::color(isChecked() ? palette::buttonText : palette::white), 1,
                          Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(2, 2, -2, -2), box.height() / 2 - 2,
                              box.height() / 2 - 2);
        }
        p.setPen(palette::color(isChecked() ? palette::buttonText : palette::white));
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

LogsScreen::LogsScreen(AppController* controller, QString coreLogFile, QWidget* parent)
    : QWidget(parent), controller_(controller), coreLogFile_(std::move(coreLogFile)) {
    setAccessibleName(QStringLiteral("Логи"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Top bar: back control and caption.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 16, 8);
    bar->setSpacing(6);
    back_ = new IconButton(Icon::chevronLeft, QStringLiteral("Назад"), this);
    back_->setAction([this] { back(); });
    bar->addWidget(back_);
    auto* caption = new QLabel(QStringLiteral("Логи"), this);
    caption->setFont(fonts::ui(fonts::large + 2, QFont::Bold));
    caption->setStyleSheet(QStringLiteral("color: white"));
    bar->addWidget(caption, 1);
    column->addLayout(bar);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 8, 16, 16);
    body->setSpacing(12);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    copy_ = new IconButton(Icon::copy, QStringLiteral("Копировать"), this);
    save_ = new IconButton(Icon::save, QStringLiteral("Сохранить в файл на рабочий стол"), this);
    clear_ = new IconButton(Icon::trash, QStringLiteral("Очистить"), this);
    for (IconButton* b : {copy_, save_, clear_})
        b->setBordered(true);
    clear_->setIconColor(palette::color(palette::dangerRed));
    copy_->setAction([this] { copy(); });
    save_->setAction([this] { _save(); });
    clear_->setAction([this] { _clear(); });
    actions->addWidget(copy_);
    actions->addWidget(save_);
    actions->addWidget(clear_);
    actions->addStretch(1);
    body->addLayout(actions);

    auto* chipRow = new QHBoxLayout;
    chipRow->setSpacing(8);
    chips_[0] = new Chip(QStringLiteral("Логи приложения"), this);
    chips_[1] = new Chip(QStringLiteral("Ядро Xray"), this);
    for (int i = 0; i < 2; ++i) {
        chipRow->addWidget(chips_[i]);
        connect(chips_[i], &QAbstractButton::clicked, this, [this, i] { selectTab(i); });
    }
    chips_[0]->setChecked(true);
    chipRow->addStretch(1);
    body->addLayout(chipRow);

    text_ = new QTextEdit(this);
    text_->setReadOnly(true);
    text_->setTabChangesFocus(true);
    text_->setAcceptRichText(false);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFont(fonts::mono(12));
    text_->setFrameShape(QFrame::NoFrame);
    text_->setStyleSheet(QStringLiteral(
        "QTextEdit { background: rgba(0,0,0,64); color: white; border-radius: 14px;"
        " padding: 10px; selection-background-color: rgba(255,255,255,80);"
        " border: 1px solid transparent; }"
        "QTextEdit:focus { border: 1px solid rgba(255,255,255,170); }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 4px 2px; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 3px;"
        " min-height: 30px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
    text_->viewport()->setAutoFillBackground(false);
    body->addWidget(text_, 1);
    column->addLayout(body, 1);

    render();
}

QString LogsScreen::masked(const QString& text) const {
    QStringList keys;
    if (controller_->accessKey())
        keys << *controller_->accessKey();
    return maskLogSecrets(text, keys);
}

QString LogsScreen::_appText() const {
    return masked(controller_->configSummary() + QStringLiteral("\n\n") +
                  controller_->log().lines().join(QLatin1Char('\n')));
}

QString LogsScreen::_coreText() const {
    QFile file(coreLogFile_);
    if (!file.exists())
        return QStringLiteral("Журнал ядра пуст: VPN ещё не включался.");
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Не удалось прочитать журнал ядра: ") + file.errorString();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("Не удалось прочитать журнал ядра: ") + file.errorString();
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(bytes);
    if (decode.hasError())
        return QStringLiteral("Не удалось прочитать журнал ядра: текст не в кодировке UTF-8");
    QStringList lines = text.split(QLatin1Char('\n'));
    // A final line feed ends the last line; it does not start another one.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    if (lines.size() > coreLineLimit)
        lines = lines.mid(lines.size() - coreLineLimit);
    return masked(lines.join(QLatin1Char('\n')));
}

void LogsScreen::selectTab(int tab) {
    tab_ = tab == 1 ? 1 : 0;
    chips_[tab_]->setChecked(true);
    render();
}

void LogsScreen::render() {
    text_->setPlainText(_text());
    QTextCursor cursor(text_->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(format);
    scrollToEnd();
}

void LogsScreen::scrollToEnd() {
    text_->moveCursor(QTextCursor::End);
    text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void LogsScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The scroll range is known only once the area has its size.
    scrollToEnd();
    QPointer<LogsScreen> self(this);
    QTimer::singleShot(0, this, [this] { scrollToEnd(); });
}

void LogsScreen::copy() {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(_text());
    NoticeBar::show(this, QStringLiteral("Скопировано"));
}

QString LogsScreen::saveFolder() {
    // The system's own Desktop: the known folder on Windows, the XDG user folder on Linux
    // ("~/Рабочий стол" on a Russian desktop, not a literal "~/Desktop").
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir())
        return desktop;
    return QDir::tempPath();
}

std::optional<QString> LogsScreen::_save() {
    const QString stamp = controller_->now()
                              .toLocalTime()
                              .toString(Qt::ISODate)
                              .left(19)
                              .replace(QLatin1Char(':'), QLatin1Char('-'));
    const QString path =
        QDir(saveFolder())
            .filePath(QStringLiteral("kestravpn-logs-") + stamp + QStringLiteral(".txt"));
    const QString content = _appText() + QStringLiteral("\n\n========= ЯДРО XRAY =========\n") +
                            _coreText() + QStringLiteral("\n");
    // AtomicFile, not QSaveFile: Qt 6.4's commit() reports success after a failed flush (a
    // full disk), and the user would be told of a file that is not there.
    try {
        // It holds server addresses and the core's messages: for the user only, also when it
        // lands in the shared temporary folder.
        writeFileAtomically(path, content.toUtf8(),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    } catch (const std::exception& e) {
        const auto* storeError = dynamic_cast<const StoreError*>(&e);
        const QString reason = storeError ? storeError->message() : QString::fromUtf8(e.what());
        NoticeBar::show(this, QStringLiteral("Не удалось сохранить логи: ") + reason);
        return std::nullopt;
    }
    controller_->log().info(QStringLiteral("Логи сохранены в файл"));
    NoticeBar::show(this, QStringLiteral("Сохранено: ") + QDir::toNativeSeparators(path) +
                              QStringLiteral(". Приложите файл к письму в поддержку."));
    return path;
}

void LogsScreen::_clear() {
    controller_->log().clear();
    if (QFile::exists(coreLogFile_)) {
        QFile file(coreLogFile_);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.close(); // a failure here is ignored: the application log is cleared anyway
    }
    render();
}

void LogsScreen::back() {
    if (HomeScreen* home = HomeScreen::of(this); home && home->page() == this)
        home->popPage();
    else
        close();
}

void LogsScreen::keyPressEvent(QKeyEvent* event) {
    // Escape leaves the page, as the back control does (the text area passes it on).
    if (event->key() == Qt::Key_Escape) {
        back();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LogsScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette::color(palette::pageViolet));
}
