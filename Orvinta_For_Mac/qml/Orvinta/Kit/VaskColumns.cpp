/*
 * Stacks the visible children one under another at the item's full width. Changes to children,
 * spacing or width only call polish(), and Qt then runs updatePolish() once before the next frame,
 * however many changes came in. That pass measures, places and sizes the children, then publishes
 * the total as the implicit height.
 */
#include "VaskColumns.hpp"

#include "KitMetrics.hpp"

namespace orvinta::ui {
namespace {

// The height a child wants at a width: its implicit height when it has one
// (text and layouts grow with wrapping), else the height it was given.
double heightAt(QQuickItem* child, double width) {
    // The width must be set first, because wrapped text computes its implicit height from it.
    child->setWidth(width);
    const double implicit = child->implicitHeight();
    return implicit > 0 ? implicit : child->height();
}

}  // namespace

VaskColumns::VaskColumns(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, false);
    setImplicitWidth(metrics::columnsDefaultWidth);
}

void VaskColumns::setSpacing(double spacing) {
    if (spacing_ == spacing) return;
    spacing_ = spacing;
    emit spacingChanged();
    polish();
}

void VaskColumns::componentComplete() {
    QQuickItem::componentComplete();
    polish();
}

void VaskColumns::watch(QQuickItem* child) {
    connect(child, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish);
    // updatePolish() resizes children itself; without the flag its own changes would schedule
    // another pass.
    connect(child, &QQuickItem::heightChanged, this, [this] {
        if (!laying_) polish();
    });
    connect(child, &QQuickItem::visibleChanged, this, &QQuickItem::polish);
}

// The null signal and slot match every connection from the child to this item, including the
// lambda.
void VaskColumns::unwatch(QQuickItem* child) { disconnect(child, nullptr, this, nullptr); }

void VaskColumns::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemChildAddedChange && value.item != nullptr) {
        watch(value.item);
        polish();
    } else if (change == ItemChildRemovedChange && value.item != nullptr) {
        unwatch(value.item);
        polish();
    }
    QQuickItem::itemChange(change, value);
}

void VaskColumns::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // The layout depends on width alone, so height changes, such as those following the implicit
    // height set below, need no new pass.
    if (newGeometry.width() != oldGeometry.width()) polish();
}

void VaskColumns::updatePolish() {
    laying_ = true;
    std::vector<QQuickItem*> shown;
    for (QQuickItem* child : childItems()) {
        // Hidden children take up neither height nor spacing.
        if (child->isVisible()) shown.push_back(child);
    }
    std::vector<std::function<double(double)>> heights;
    heights.reserve(shown.size());
    for (QQuickItem* child : shown) heights.emplace_back([child](double width) { return heightAt(child, width); });
    const auto layout = metrics::layOutColumns(width(), spacing_, heights);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        QQuickItem* child = shown[i];
        child->setPosition(QPointF(0, layout.tops[i]));
        child->setSize(QSizeF(layout.width, heightAt(child, layout.width)));
    }
    setImplicitHeight(layout.height);
    laying_ = false;
}

}  // namespace orvinta::ui
