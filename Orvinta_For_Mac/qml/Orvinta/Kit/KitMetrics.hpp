#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <vector>

namespace orvinta::ui {

namespace metrics {

inline constexpr double pageColumnMaxWidth = 430;
inline constexpr double pageSidePadding = 24;
inline constexpr double pageTopPadding = 12;
inline constexpr double pageBottomPadding = 24;
inline constexpr double cardCornerRadius = 20;
inline constexpr double fieldCornerRadius = 10;
// The width VaskColumns takes when none is offered.
inline constexpr double columnsDefaultWidth = 382;

// Width of the page column in a window (or container) of the given width.
double pageColumnWidth(double offeredWidth);

// The width the columns use for an offered width: none -> 382, infinite or
// not a number -> 430, negative -> 0.
double columnsWidth(std::optional<double> offered);

struct ColumnsLayout {
    double width = 0;
    double height = 0;
    std::vector<double> tops;  // each child's top, from the top of the bounds
};

// Measures and places children one under another, each asked for its height
// at the full width: height = sum of heights + spacing between them.
ColumnsLayout layOutColumns(std::optional<double> offeredWidth, double spacing,
                            const std::vector<std::function<double(double width)>>& childHeights);

struct EntryIconMetrics {
    double tile = 0;
    double glyph = 0;
    double cornerRadius = 0;
};

// The entry icon tile at a text scale: 24 tile, 20 glyph, radius 5/24 of
// the tile at scale 1, all growing together.
EntryIconMetrics entryIcon(double textScale);
double entryIconCornerRadius(double tile);

// Leading inset of the divider between entry rows.
double entryDividerInset(double iconSize, double textScale);

}  // namespace metrics

// The kit's lengths for QML (singleton KitMetrics).
class KitMetricsObject : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(KitMetrics)
    QML_SINGLETON
    Q_PROPERTY(double pageColumnMaxWidth READ pageColumnMaxWidth CONSTANT)
    Q_PROPERTY(double pageSidePadding READ pageSidePadding CONSTANT)
    Q_PROPERTY(double pageTopPadding READ pageTopPadding CONSTANT)
    Q_PROPERTY(double pageBottomPadding READ pageBottomPadding CONSTANT)
    Q_PROPERTY(double cardCornerRadius READ cardCornerRadius CONSTANT)
    Q_PROPERTY(double fieldCornerRadius READ fieldCornerRadius CONSTANT)

public:
    using QObject::QObject;

    double pageColumnMaxWidth() const { return metrics::pageColumnMaxWidth; }
    double pageSidePadding() const { return metrics::pageSidePadding; }
    double pageTopPadding() const { return metrics::pageTopPadding; }
    double pageBottomPadding() const { return metrics::pageBottomPadding; }
    double cardCornerRadius() const { return metrics::cardCornerRadius; }
    double fieldCornerRadius() const { return metrics::fieldCornerRadius; }

    Q_INVOKABLE double pageColumnWidth(double offeredWidth) const { return metrics::pageColumnWidth(offeredWidth); }
    Q_INVOKABLE double entryIconCornerRadius(double tile) const { return metrics::entryIconCornerRadius(tile); }
    Q_INVOKABLE double entryDividerInset(double iconSize, double textScale) const {
        return metrics::entryDividerInset(iconSize, textScale);
    }
};

}  // namespace orvinta::ui
