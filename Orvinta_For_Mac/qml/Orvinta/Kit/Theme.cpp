/*
 * Answers every property from the shared Appearance at the moment of the call, with colours
 * resolved by kitColor() for the current dark(). Nothing is stored, so the relayed signals are all
 * that QML needs to stay up to date.
 */
#include "Theme.hpp"

#include "Appearance.hpp"
#include "Palette.hpp"

namespace orvinta::ui {

Theme::Theme(QObject* parent) : QObject(parent) {
    // Signal-to-signal connections with this object as receiver; Qt drops them when the Theme is
    // destroyed.
    connect(&Appearance::shared(), &Appearance::darkChanged, this, &Theme::changed);
    connect(&Appearance::shared(), &Appearance::textScaleChanged, this, &Theme::textScaleChanged);
}

bool Theme::dark() const { return Appearance::shared().dark(); }
double Theme::textScale() const { return Appearance::shared().textScale(); }
bool Theme::accessibilityTextSize() const { return isAccessibilityTextScale(textScale()); }
QColor Theme::pageBackground() const { return kitColor(KitColor::pageBackground, dark()); }
QColor Theme::cardBackground() const { return kitColor(KitColor::cardBackground, dark()); }
QColor Theme::accent() const { return kitColor(KitColor::accent, dark()); }
// This role ignores dark(), so re-reading it after changed() gives the same colour.
QColor Theme::accentFill() const { return kitColor(KitColor::accentFill, dark()); }
QColor Theme::separator() const { return kitColor(KitColor::separator, dark()); }
QColor Theme::primary() const { return kitColor(KitColor::primary, dark()); }
QColor Theme::secondary() const { return kitColor(KitColor::secondary, dark()); }
QColor Theme::tertiary() const { return kitColor(KitColor::tertiary, dark()); }

}  // namespace orvinta::ui
