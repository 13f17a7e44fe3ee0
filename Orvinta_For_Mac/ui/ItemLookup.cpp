/*
 * Searches a window's visual tree depth first with a stack of its own, and tests whether an item
 * can be seen.
 */
#include "ItemLookup.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <vector>

namespace orvinta::ui {

QQuickItem* itemNamed(QQuickWindow* window, const QString& name) {
    if (!window) return nullptr;
    QQuickItem* hidden = nullptr;
    std::vector<QQuickItem*> pending{window->contentItem()};
    while (!pending.empty()) {
        QQuickItem* next = pending.back();
        pending.pop_back();
        if (next->objectName() == name) {
            if (next->isVisible()) return next;
            // Only the first hidden match is kept, and the search goes on in case a visible one
            // follows.
            if (!hidden) hidden = next;
        }
        for (QQuickItem* child : next->childItems()) pending.push_back(child);
    }
    return hidden;
}

bool isShown(const QQuickItem* item) { return item && item->isVisible() && item->width() > 0 && item->height() > 0; }

}  // namespace orvinta::ui
