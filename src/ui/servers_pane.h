#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class AppController;
class IconButton;
class LightButton;
class MessageBanner;
class QLabel;
class QListView;
class QStackedWidget;
class QVBoxLayout;
class ServerListModel;
class Ticking;

// The placeholder of an empty server list: a crossed-out globe and a text; without a key it
// asks for one and offers "Добавить ключ".
class EmptyServers : public QWidget {
    Q_OBJECT
public:
    EmptyServers(std::function<void()> openKey, QWidget* parent = nullptr);
    void render(bool hasKey, const std::optional<QString>& error);
    QString text() const;
    LightButton* addKeyButton() const { return addKey_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* text_;
    LightButton* addKey_;
};

// The server entries of the subscription: message banners, the subscription card, a header
// with the ping and reload buttons, and the list (or its placeholder).
class ServersPane : public QWidget {
    Q_OBJECT
public:
    ServersPane(AppController* controller, std::function<void()> openKey,
                QWidget* parent = nullptr);

    void render();

    IconButton* pingButton() const { return ping_; }
    IconButton* reloadButton() const { return reload_; }
    QListView* list() const { return list_; }
    ServerListModel* model() const { return model_; }
    EmptyServers* empty() const { return empty_; }
    Ticking* subscriptionCard() const { return card_; }
    std::vector<MessageBanner*> banners() const;
    bool showsList() const;

private:
    void selectRow(int row);

    AppController* controller_;
    QVBoxLayout* bannerColumn_;
    std::vector<MessageBanner*> banners_;
    Ticking* card_;
    IconButton* ping_;
    IconButton* reload_;
    QStackedWidget* stack_;
    EmptyServers* empty_;
    QListView* list_;
    ServerListModel* model_;
};
