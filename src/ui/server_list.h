#pragma once

#include "core/servers.h"

#include <QAbstractListModel>
#include <QMap>
#include <QStyledItemDelegate>
#include <optional>
#include <vector>

class QPainter;

// The latency badge: "нет ответа" for no answer, else "<ms> мс", coloured green below 150,
// amber below 400, light red from 400.
namespace PingBadge {
QString text(int ms);
QRgb colour(int ms);
QSizeF size(int ms);
// Paints the badge with its right edge at `right`, vertically centred on `centreY`.
void paint(QPainter& painter, double right, double centreY, int ms);
} // namespace PingBadge

// One entry of the server list as drawn: flag, lightning for automatic entries, title,
// subtitle, and the ping badge or a chevron. Selected entries are lighter with a white bar.
struct ServerTile {
    const ServerChoice* choice = nullptr;
    bool selected = false;
    std::optional<int> latency;
    bool hovered = false;
    bool focused = false;

    void paint(QPainter& painter, const QRectF& rect) const;
};

// The entries of the state's server list with their selection and latency. A state change
// with the same entries only updates the rows whose selection or latency changed; a different
// list resets the model. Views keep their widgets either way.
class ServerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { ChoiceIdRole = Qt::UserRole + 1, SelectedRole, LatencyRole, IsAutoRole };

    explicit ServerListModel(QObject* parent = nullptr);

    void setState(const ServerList& servers, const std::optional<QString>& selectedId,
                  const QMap<QString, int>& pings);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const ServerChoice& choice(int row) const { return servers_[row]; }
    bool isSelected(int row) const { return row == selectedRow_; }
    std::optional<int> latency(int row) const { return latencies_[row]; }
    int resets() const { return resets_; }

private:
    bool sameEntries(const ServerList& servers) const;

    ServerList servers_;
    // The inputs of the last update, to let an unrelated change (a traffic poll) pass at once.
    std::optional<QString> selectedId_;
    QMap<QString, int> pings_;
    std::vector<std::optional<int>> latencies_;
    int selectedRow_ = -1;
    int resets_ = 0;
};

// Paints each row as a ServerTile, 6 logical pixels apart.
class ServerTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
