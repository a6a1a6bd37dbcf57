#include "ui/widgets/reading_order.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QScrollArea>
#include <algorithm>

namespace {

bool isStop(const QWidget* w, const QWidget* root) {
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(root))
        return false;
    // The parts of a list or text area (viewport, scroll bars) are not stops of their own.
    for (const QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(p) && !qobject_cast<const QScrollArea*>(p))
            return false;
    return !w->focusProxy();
}

} // namespace

QList<QWidget*> focusStopsInReadingOrder(QWidget* root) {
    struct Place {
        QWidget* widget;
        QRect box; // in root's coordinates
    };
    std::vector<Place> places;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (isStop(w, root))
            places.push_back({w, QRect(w->mapTo(root, QPoint(0, 0)), w->size())});
    std::stable_sort(places.begin(), places.end(),
                     [](const Place& a, const Place& b) { return a.box.top() < b.box.top(); });
    // Lines: each place joins the line being built while it overlaps it enough.
    QList<QWidget*> order;
    std::vector<Place> line;
    auto flush = [&] {
        std::stable_sort(line.begin(), line.end(), [](const Place& a, const Place& b) {
            return a.box.left() < b.box.left();
        });
        for (const Place& p : line)
            order.append(p.widget);
        line.clear();
    };
    int lineTop = 0, lineBottom = 0;
    for (const Place& p : places) {
        if (!line.empty()) {
            const int overlap =
                std::min(lineBottom, p.box.bottom()) - std::max(lineTop, p.box.top());
            const int smaller = std::min(lineBottom - lineTop, p.box.height());
            if (2 * overlap < smaller)
                flush();
        }
        if (line.empty()) {
            lineTop = p.box.top();
            lineBottom = p.box.bottom();
        } else {
            lineBottom = std::max(lineBottom, p.box.bottom());
        }
        line.push_back(p);
    }
    flush();
    return order;
}

bool moveFocusAlong(const QList<QWidget*>& stops, bool next) {
    if (stops.isEmpty())
        return false;
    const QWidget* focus = QApplication::focusWidget();
    qsizetype at = -1;
    for (qsizetype i = 0; i < stops.size() && at < 0; ++i)
        if (focus && (stops[i] == focus || stops[i]->isAncestorOf(focus)))
            at = i;
    const qsizetype n = stops.size();
    const qsizetype target = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
    QWidget* stop = stops[target];
    stop->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    for (QWidget* p = stop->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p);
            area && area->widget() && area->widget()->isAncestorOf(stop))
            area->ensureWidgetVisible(stop, 16, 16);
    return true;
}
