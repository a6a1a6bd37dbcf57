#pragma once

#include <QWidget>
#include <functional>

// The one top-level window. Once a close handler is set, a close request (close button,
// Alt+F4, the taskbar) goes to it instead of closing the window; before that, the window
// closes at once.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{1040, 660};
    static constexpr QSize kMinimumSize{860, 560};

    MainWindow();

    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }
    // Size, minimum size and title; centred on the display under the mouse cursor.
    void prepare();
    // Shown minimised (the logon start), or shown, raised and focused.
    void present(bool minimised);
    // Restores a minimised or hidden window and brings it forward.
    void bringForward();
    // Replaces the content (the home screen once the stored key is known).
    void setContent(QWidget* content);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    std::function<void()> closeHandler_;
    QWidget* content_ = nullptr;
};
