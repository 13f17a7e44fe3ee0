/*
 * Maps each colour role to a fixed colour for the light or dark appearance; it keeps no state, so
 * callers ask again when the appearance changes.
 */
#include "Palette.hpp"

namespace orvinta::ui {
namespace {

QColor rgb255(int red, int green, int blue) { return QColor(red, green, blue); }

QColor gray(int level, double opacity) {
    QColor color(level, level, level);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

}  // namespace

QColor kitColor(KitColor color, bool dark) {
    switch (color) {
        case KitColor::pageBackground:
            return dark ? rgb255(0, 0, 0) : rgb255(242, 242, 247);
        case KitColor::cardBackground:
            return dark ? rgb255(28, 28, 30) : rgb255(255, 255, 255);
        case KitColor::accent:
            return dark ? QColor::fromRgbF(0.42F, 0.82F, 0.62F) : QColor::fromRgbF(0.12F, 0.38F, 0.25F);
        // The same colour in both appearances, equal to the light accent.
        case KitColor::accentFill:
            return QColor::fromRgbF(0.12F, 0.38F, 0.25F);
        case KitColor::separator:
            // From here on the roles are black or white with partial opacity, so they blend with
            // whatever background lies beneath.
            return dark ? gray(255, 0.1) : gray(0, 0.1);
        case KitColor::primary:
            return dark ? gray(255, 0.85) : gray(0, 0.85);
        case KitColor::secondary:
            return dark ? gray(255, 0.55) : gray(0, 0.5);
        case KitColor::tertiary:
            return dark ? gray(255, 0.25) : gray(0, 0.26);
    }
    // Reached only by a value outside the enum; the result is an invalid QColor.
    return {};
}

}  // namespace orvinta::ui
