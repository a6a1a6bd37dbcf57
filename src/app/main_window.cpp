/*
 * Sets up the application's single top-level window. `prepare` clears any full-screen, maximised
 * or minimised state, sets the title and sizes, and centres the window on the screen under the
 * cursor. `present` and `bringForward` then show it and reapply the system title-bar theme.
 * Content is swapped through a margin-free layout, and close requests go to an optional handler.
 */
#include "app/main_window.h"

#include "core/app_info.h"
#include "platform/single_instance.h"
#include "ui/home_screen.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

MainWindow::MainWindow() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void MainWindow::prepare() {
    setWindowState(windowState() &
                   ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    setWindowTitle(QString::fromLatin1(appinfo::kProductTitle));
    setMinimumSize(kMinimumSize);
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    QRect frame(QPoint(0, 0), kSize);
    if (screen) {
        QRect area = screen->availableGeometry();
        // An empty available area falls back to the full screen geometry. For example, a 1920x1080
        // area has its centre at (959,539), so the 1040x660 frame moves to (440,210).
        if (area.isEmpty())
            area = screen->geometry();
        frame.moveCenter(area.center());
    }
    setGeometry(frame);
}

void MainWindow::present(bool minimised) {
    if (minimised) {
        showMinimized();
        // `winId()` makes sure a native window exists, so the theme call gets a real handle even
        // for a minimised window.
        followSystemTitleBarTheme(reinterpret_cast<void*>(winId()));
        return;
    }
    bringForward();
}

void MainWindow::bringForward() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    followSystemTitleBarTheme(reinterpret_cast<void*>(winId()));
}

void MainWindow::setContent(QWidget* content) {
    // `deleteLater` keeps the old widget alive until control returns to the event loop.
    if (content_)
        content_->deleteLater();
    content_ = content;
    layout()->addWidget(content);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!closeHandler_) {
        event->accept();
        return;
    }
    // Ignoring the event keeps the window open; the handler decides when the program ends.
    event->ignore();
    closeHandler_();
}

bool MainWindow::focusNextPrevChild(bool next) {
    // Tab with the focus on the window itself: the home screen's order, from its start.
    if (auto* home = qobject_cast<HomeScreen*>(content_); home && home->moveFocus(next))
        return true;
    return QWidget::focusNextPrevChild(next);
}

void MainWindow::changeEvent(QEvent* event) {
    // The system's light/dark switch reaches the window as a palette or theme change.
    if (event->type() == QEvent::ThemeChange || event->type() == QEvent::ApplicationPaletteChange)
        followSystemTitleBarTheme(reinterpret_cast<void*>(winId()));
    QWidget::changeEvent(event);
}
