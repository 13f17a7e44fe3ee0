#pragma once

// Items of a window by their object names, the names the screens give them.

#include <QString>

class QQuickItem;
class QQuickWindow;

namespace orvinta::ui {

// The item of that name in the window's visual tree, so popups' items count;
// a visible one wins over a hidden one of the same name. Nothing when none.
QQuickItem* itemNamed(QQuickWindow* window, const QString& name);
// Whether the item is on screen: visible and of some size.
bool isShown(const QQuickItem* item);

}  // namespace orvinta::ui
