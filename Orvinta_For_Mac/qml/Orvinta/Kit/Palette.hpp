#pragma once

#include <QColor>

namespace orvinta::ui {

enum class KitColor {
    pageBackground,
    cardBackground,
    accent,
    accentFill,
    separator,
    // The desktop's label colours: text and symbols.
    primary,
    secondary,
    tertiary,
};

// The colour drawn for a role in the light or the dark appearance.
QColor kitColor(KitColor color, bool dark);

}  // namespace orvinta::ui
