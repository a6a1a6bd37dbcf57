/*
 * Shows the server list as painted tiles backed by a list model. PingBadge measures and paints the
 * latency pill. ServerTile paints one row from a choice plus its selection, latency, hover and
 * focus flags. ServerListModel keeps the list, the selected row and one optional latency per row
 * taken from the ping map. setState returns early when nothing it uses changed, resets the model
 * when the shown fields of the rows differ, and otherwise emits one dataChanged covering the
 * changed rows. The delegate reads each row through the model's accessors and hands it to
 * ServerTile.
 */
#include "ui/server_list.h"

#include "ui/icons.h"
#include "ui/style/fonts.h"
#include "ui/style/metrics.h"
#include "ui/style/palette.h"
#include "ui/widgets/flag.h"

#include <QPainter>
#include <QPainterPath>

namespace PingBadge {

QString text(int ms) {
    // A negative value means the server gave no answer.
    return ms < 0 ? QStringLiteral("нет ответа") : QString::number(ms) + QStringLiteral(" мс");
}

QRgb colour(int ms) {
    // Boundaries: 149 is green, 150 and 399 are amber, 400 and any negative value are red.
    if (ms < 0 || ms >= 400)
        return palette::dangerRed;
    return ms < 150 ? palette::lightGreen : palette::lightAmber;
}

namespace {
QFont badgeFont() {
    return fonts::ui(fonts::small, QFont::DemiBold);
}
} // namespace

QSizeF size(int ms) {
    const QFontMetricsF fm(badgeFont());
    // Adds 8 pixels on each side of the text and 4 above and below it.
    return QSizeF(fm.horizontalAdvance(text(ms)) + 16, fm.height() + 8);
}

void paint(QPainter& painter, double right, double centreY, int ms) {
    const QSizeF s = size(ms);
    const QRectF box(right - s.width(), centreY - s.height() / 2, s.width(), s.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::color(palette::badgeBackground));
    // A corner radius of half the height rounds the ends fully, giving a pill.
    painter.drawRoundedRect(box, s.height() / 2, s.height() / 2);
    painter.setPen(palette::color(colour(ms)));
    painter.setFont(badgeFont());
    painter.drawText(box, Qt::AlignCenter, text(ms));
    painter.restore();
}

} // namespace PingBadge

void ServerTile::paint(QPainter& p, const QRectF& rect) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(rect, metrics::tileRadius, metrics::tileRadius);
    QColor fill = palette::color(selected ? palette::whiteTile : palette::whiteFaint);
    // Hover brightens only unselected tiles, by raising their alpha by 14.
    if (hovered && !selected)
        fill.setAlpha(fill.alpha() + 14);
    p.fillPath(card, fill);
    if (selected) {
        // The 4-pixel white bar along the whole left edge, inside the rounded card.
        p.save();
        // Clipping to the card makes the bar follow the rounded corners.
        p.setClipPath(card);
        p.fillRect(QRectF(rect.left(), rect.top(), metrics::tileSelectedBar, rect.height()),
                   Qt::white);
        p.restore();
    }
    if (focused) {
        p.setPen(QPen(palette::color(palette::white), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(card);
    }

    const double flagSize = metrics::tileFlagSize;
    double x = rect.left() + 14;
    paintFlagCached(p, QRectF(x, rect.center().y() - flagSize / 2, flagSize, flagSize),
                    choice->flag);
    x += flagSize + 12;

    // The end: badge or chevron.
    double right = rect.right() - 12;
    double endWidth;
    if (latency) {
        // The badge is measured first so the text can stop short of it. The chevron is a fixed 18
        // pixels.
        endWidth = PingBadge::size(*latency).width();
        PingBadge::paint(p, right, rect.center().y(), *latency);
    } else {
        endWidth = 18;
        paintIcon(p, Icon::chevronRight, QRectF(right - 18, rect.center().y() - 9, 18, 18),
                  palette::color(palette::paleLilac));
    }
    // Text ends 10 pixels before the badge or chevron.
    const double textRight = right - endWidth - 10;

    const QFont titleFont = fonts::ui(fonts::body + 1, selected ? QFont::Bold : QFont::Medium);
    QFont subtitleFont = fonts::ui(fonts::small - 1);
    subtitleFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF subtitleMetrics(subtitleFont);
    const double block = titleMetrics.height() + 2 + subtitleMetrics.height();
    // The title, a 2-pixel gap and the subtitle are centred as one block.
    double y = rect.center().y() - block / 2;
    double titleX = x;
    if (choice->isAuto) {
        paintIcon(p, Icon::bolt, QRectF(x, y + (titleMetrics.height() - 16) / 2, 16, 16),
                  palette::color(palette::amber));
        // The 16-pixel bolt plus a 3-pixel gap.
        titleX += 19;
    }
    p.setFont(titleFont);
    p.setPen(Qt::white);
    // qMax keeps the box from getting a negative width on a narrow tile. Eliding trims the title
    // to the space that is left.
    p.drawText(QRectF(titleX, y, qMax(0.0, textRight - titleX), titleMetrics.height()),
               Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(choice->title, Qt::ElideRight, textRight - titleX));
    y += titleMetrics.height() + 2;
    p.setFont(subtitleFont);
    p.setPen(palette::color(palette::paleLilac));
    p.drawText(QRectF(x, y, qMax(0.0, textRight - x), subtitleMetrics.height()),
               Qt::AlignLeft | Qt::AlignVCenter,
               subtitleMetrics.elidedText(choice->subtitle(), Qt::ElideRight, textRight - x));
    p.restore();
}

// ---------------------------------------------------------------------------------------------

ServerListModel::ServerListModel(QObject* parent) : QAbstractListModel(parent) {}

bool ServerListModel::sameEntries(const ServerList& servers) const {
    // Two lists sharing the same data are equal without a look at the rows.
    if (servers.sharesWith(servers_))
        return true;
    // Compares only what a row shows (title, flag, kind, and the fields the subtitle is made
    // of): a full comparison of every endpoint costs more than the rest of an update.
    if (servers.size() != servers_.size())
        return false;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const ServerChoice& a = servers[i];
        const ServerChoice& b = servers_[i];
        if (a.id != b.id || a.title != b.title || a.flag != b.flag || a.isAuto != b.isAuto ||
            a.endpoints.size() != b.endpoints.size())
            return false;
        // Only the first endpoint's type and security are compared.
        if (!a.endpoints.empty() && (a.endpoints[0].type != b.endpoints[0].type ||
                                     a.endpoints[0].security != b.endpoints[0].security))
            return false;
    }
    return true;
}

void ServerListModel::setState(const ServerList& servers, const std::optional<QString>& selectedId,
                               const QMap<QString, int>& pings) {
    // Most notifications (traffic, timers, the account) leave the list as it was: the same
    // shared list, selection and latency map need no look at the rows.
    if (servers.sharesWith(servers_) && pings.isSharedWith(pings_) && selectedId == selectedId_)
        return;
    selectedId_ = selectedId;
    pings_ = pings;
    const ServerChoice* chosen = findChoice(servers, selectedId.value_or(QString()));
    std::vector<std::optional<int>> latencies(servers.size());
    int selectedRow = -1;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Rows whose id has no entry in the map keep an empty latency.
        const auto found = pings.constFind(servers[i].id);
        if (found != pings.constEnd())
            latencies[i] = *found;
        // Takes the first row carrying the chosen id.
        if (chosen && selectedRow < 0 && servers[i].id == chosen->id)
            selectedRow = int(i);
    }

    // Differing entries reset the whole model, and views drop their row state.
    if (!sameEntries(servers)) {
        beginResetModel();
        servers_ = servers;
        latencies_ = std::move(latencies);
        selectedRow_ = selectedRow;
        ++resets_;
        endResetModel();
        return;
    }
    // Same entries: tell the view which rows changed, nothing else.
    int first = -1, last = -1;
    // Example: the selection moves from row 2 to row 5 and row 7's latency changes, so one signal
    // covers rows 2 to 7, including the unchanged rows between.
    auto mark = [&](int row) {
        if (row < 0)
            return;
        first = first < 0 ? row : std::min(first, row);
        last = std::max(last, row);
    };
    if (selectedRow != selectedRow_) {
        mark(selectedRow_);
        mark(selectedRow);
    }
    for (std::size_t i = 0; i < latencies.size(); ++i)
        if (latencies[i] != latencies_[i])
            mark(int(i));
    latencies_ = std::move(latencies);
    selectedRow_ = selectedRow;
    if (first >= 0)
        Q_EMIT dataChanged(index(first), index(last));
}

int ServerListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invalid root has rows.
    return parent.isValid() ? 0 : int(servers_.size());
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
    // Rows past the current list return an empty value.
    if (!index.isValid() || index.row() >= int(servers_.size()))
        return {};
    const int row = index.row();
    const ServerChoice& choice = servers_[row];
    switch (role) {
    case Qt::DisplayRole:
        return choice.title;
    case Qt::AccessibleTextRole: {
        QString text = choice.title + QStringLiteral(", ") + choice.subtitle();
        // Adds the latency text only when the row has one.
        if (latencies_[row])
            text += QStringLiteral(", ") + PingBadge::text(*latencies_[row]);
        if (row == selectedRow_)
            text += QStringLiteral(", выбран");
        return text;
    }
    case Qt::ToolTipRole:
        return choice.title;
    case ChoiceIdRole:
        return choice.id;
    case SelectedRole:
        return row == selectedRow_;
    case LatencyRole:
        return latencies_[row] ? QVariant(*latencies_[row]) : QVariant();
    case IsAutoRole:
        return choice.isAuto;
    default:
        return {};
    }
}

void ServerTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const auto* model = qobject_cast<const ServerListModel*>(index.model());
    // Indexes from any other model draw nothing.
    if (!model)
        return;
    ServerTile tile;
    tile.choice = &model->choice(index.row());
    tile.selected = model->isSelected(index.row());
    tile.latency = model->latency(index.row());
    tile.hovered = option.state & QStyle::State_MouseOver;
    // The focus outline needs the item's focus state, an active window and the view widget itself
    // holding focus.
    tile.focused = (option.state & QStyle::State_HasFocus) &&
                   (option.state & QStyle::State_Active) && option.widget &&
                   option.widget->hasFocus();
    // The spacing is taken off the bottom, leaving a gap between tiles.
    const QRectF rect(option.rect.left(), option.rect.top(), option.rect.width(),
                      option.rect.height() - metrics::tileSpacing);
    tile.paint(*painter, rect);
}

QSize ServerTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The width of 200 is nominal. The height is the tile plus the spacing that paint removes.
    return QSize(200, metrics::tileHeight + metrics::tileSpacing);
}
