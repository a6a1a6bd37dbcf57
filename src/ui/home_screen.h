#pragma once


#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class AppController;
class NavRail;
class NavBar;
class PowerPane;
class ServersPane;

// The home screen's sections, in the order of the narrow layout's destinations.
enum class Section { home, servers, key, settings };

// Opens the tariff dialog as a modal dialog over `context` and completes when it closes.
// `days` preselects a period. Every screen opens the dialog through this one entry.
QCoro::Task<> showTariffs(QWidget* context, AppController* controller,
                          std::optional<int> days = std::nullopt);

// What showTariffs opens. The tariff dialog installs itself here; tests and the gallery
// install a recorder. Returns the previous opener.
using TariffsOpener = std::function<QCoro::Task<>(QWidget*, AppController*, std::optional<int>)>;
TariffsOpener setTariffsOpener(TariffsOpener opener);

// The one screen of the main window: a wide layout (rail, side panel, power pane) from 760
// logical pixels, else a narrow one (one pane and a bottom bar). Panes are created once and
// re-render themselves from the controller's snapshot on every change; the key and settings
// panes only when first shown or asked for, so the first frame does not wait for them.
class HomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(AppController* controller, QWidget* parent = nullptr);
    ~HomeScreen() override;

    Section section() const { return _section; }
    bool isWide() const;
    void _go(Section section);

    // Pushes a full page (the logs screen) over the whole screen; the page closes itself by
    // calling popPage() or by being deleted.
    void pushPage(QWidget* page);
    void popPage();
    QWidget* page() const { return page_; }

    // The home screen a widget lives in, if any.
    static HomeScreen* of(QWidget* widget);

    PowerPane* powerPane() const { return power_; }
    ServersPane* serversPane() const { return servers_; }
    QWidget* keyPane();
    QWidget* settingsPane();
    NavRail* rail() const { return rail_; }
    NavBar* navBar() const { return bar_; }
    // The pane that stands for a section, created when first needed.
    QWidget* _pane(Section section);

    // Where transient notices go, in this screen's coordinates: over the side panel's bottom in
    // the wide layout and over the bottom bar in the narrow one, so they never cover the status
    // pill, the error line or the ring, which change at the moments notices are shown.
    QRect noticeArea() const;

    // The keyboard's stops in the order Tab visits them: in the wide layout the rail, then the
    // side panel top to bottom, then the power pane; in the narrow one the pane, then the
    // bottom bar; only the page while one is pushed.
    QList<QWidget*> focusStops();
    // Tab and Shift+Tab: the next or previous of focusStops().
    bool moveFocus(bool next);

Q_SIGNALS:
    void sectionChanged(Section section);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void _onState();
    void _render();
    void _wide();
    void _narrow();
    QRect sidePanelRect() const;
    void paintBackground(QPainter& painter);

    AppController* controller_;
    Section _section = Section::servers;
    std::optional<bool> _hadKey;
    NavRail* rail_;
    NavBar* bar_;
    PowerPane* power_;
    ServersPane* servers_;
    QWidget* key_ = nullptr;
    QWidget* settings_ = nullptr;
    QPointer<QWidget> page_;
};
