#pragma once

#include <QWidget>
#include <optional>

class AppController;
class IconButton;
class QAbstractButton;
class QTextEdit;

// The pushed page with the two logs support asks for: the application log under a summary of
// the configuration, and the core's own log (its last 1500 lines). Copy, save to the Desktop
// and clear. Secrets are masked in everything it shows, copies or saves.
class LogsScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int coreLineLimit = 1500;

    LogsScreen(AppController* controller, QString coreLogFile, QWidget* parent = nullptr);

    int tab() const { return tab_; }
    void selectTab(int tab);

    QString _appText() const;
    QString _coreText() const;
    QString _text() const { return tab_ == 1 ? _coreText() : _appText(); }

    void copy();
    // Writes both logs to one file on the Desktop; the path written, or none when it failed
    // (a notice then says why, and no part of the file is left).
    std::optional<QString> _save();
    void _clear();
    void back();

    QTextEdit* textArea() const { return text_; }
    QAbstractButton* chip(int tab) const { return chips_[tab]; }
    IconButton* backButton() const { return back_; }
    IconButton* copyButton() const { return copy_; }
    IconButton* saveButton() const { return save_; }
    IconButton* clearButton() const { return clear_; }

    // The folder _save writes to: the system's Desktop folder when it exists, else the system
    // temporary folder. The file is readable by the user only.
    static QString saveFolder();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();
    void scrollToEnd();
    QString masked(const QString& text) const;

    AppController* controller_;
    QString coreLogFile_;
    int tab_ = 0;
    QTextEdit* text_;
    QAbstractButton* chips_[2];
    IconButton* back_;
    IconButton* copy_;
    IconButton* save_;
    IconButton* clear_;
};
