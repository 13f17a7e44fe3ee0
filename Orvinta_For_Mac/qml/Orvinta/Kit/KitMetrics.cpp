/*
 * Stateless arithmetic behind the kit's lengths; layOutColumns() fixes the width first and then
 * stacks the children at the heights they report for it.
 */
#include "KitMetrics.hpp"

#include <algorithm>
#include <cmath>

namespace orvinta::ui::metrics {

double pageColumnWidth(double offeredWidth) {
    // NaN has to be caught here because std::min would hand it back; infinity passes on and is
    // capped at the maximum.
    if (std::isnan(offeredWidth) || offeredWidth < 0) return 0;
    return std::min(offeredWidth, pageColumnMaxWidth);
}

double columnsWidth(std::optional<double> offered) {
    if (!offered) return columnsDefaultWidth;
    if (!std::isfinite(*offered)) return pageColumnMaxWidth;
    return std::max(*offered, 0.0);
}

ColumnsLayout layOutColumns(std::optional<double> offeredWidth, double spacing,
                            const std::vector<std::function<double(double width)>>& childHeights) {
    ColumnsLayout layout;
    layout.width = columnsWidth(offeredWidth);
    double y = 0;
    for (const auto& height : childHeights) {
        // Spacing goes between children only: heights 40 and 60 with spacing 8 give tops 0 and 48
        // and a total of 108.
        if (!layout.tops.empty()) y += spacing;
        layout.tops.push_back(y);
        y += height(layout.width);
    }
    layout.height = y;
    return layout;
}

EntryIconMetrics entryIcon(double textScale) {
    const double tile = 24 * textScale;
    return {tile, 20 * textScale, entryIconCornerRadius(tile)};
}

double entryIconCornerRadius(double tile) { return tile * 5 / 24; }

// Only the icon scales, not the fixed 32: size 24 at scale 1.5 gives 36 + 32 = 68.
double entryDividerInset(double iconSize, double textScale) { return iconSize * textScale + 20 + 12; }

}  // namespace orvinta::ui::metrics
