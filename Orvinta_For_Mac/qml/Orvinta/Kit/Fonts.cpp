/*
 * Builds QFont values from specs: the design picks the family list, the nominal size becomes a
 * pixel size, and weight and style hint are set on top. VaskFontPresets sends its presets through
 * make(), which reads the text scale from the shared Appearance at the moment of the call, so no
 * font is cached. A scale change is passed on as changed(), upon which QML bindings read the fonts
 * again.
 */
#include "Fonts.hpp"

#include <algorithm>
#include <cmath>

#include "Appearance.hpp"

namespace orvinta::ui {
namespace fonts {

QStringList families(FontDesign design) {
    // Noto Sans CJK carries Latin, Chinese, Japanese and Korean in one face;
    // DejaVu Sans has digits of one width for the monospaced-digit variant.
    switch (design) {
        case FontDesign::rounded:
            return {QStringLiteral("Quicksand"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji")};
        case FontDesign::monospaced:
            return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono CJK SC"),
                    QStringLiteral("Noto Color Emoji")};
        case FontDesign::standard:
            break;
    }
    return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji")};
}

int drawnPixelSize(double size, double textScale) {
    // The floor applies before the scale, so small roles still grow with it: 13 gives max(11, 12)
    // = 12 and draws 18 at scale 1.5, while 17 gives 15 and draws 23 (22.5 rounds up).
    const double base = std::max(size - 2.0, 12.0);
    return std::max(1, static_cast<int>(std::lround(base * textScale)));
}

QFont font(const FontSpec& spec, double textScale) {
    QFont result;
    result.setFamilies(families(spec.design));
    result.setPixelSize(drawnPixelSize(spec.size, textScale));
    result.setWeight(spec.weight);
    result.setStyleHint(spec.design == FontDesign::monospaced ? QFont::Monospace : QFont::SansSerif);
    return result;
}

QFont withMonospacedDigits(QFont font) {
    QStringList list = font.families();
    const QString tabular = QStringLiteral("DejaVu Sans");
    // Families are tried in order, so the tabular face has to come first to supply the digits. A
    // list that already holds it or the monospaced face stays as it is, so a second call adds no
    // duplicate.
    if (!list.contains(tabular) && !list.contains(QStringLiteral("DejaVu Sans Mono"))) list.prepend(tabular);
    font.setFamilies(list);
    return font;
}

}  // namespace fonts

VaskFontPresets::VaskFontPresets(QObject* parent) : QObject(parent) {
    connect(&Appearance::shared(), &Appearance::textScaleChanged, this, &VaskFontPresets::changed);
}

QFont VaskFontPresets::make(const FontSpec& spec) const { return fonts::font(spec, Appearance::shared().textScale()); }

QFont VaskFontPresets::footnoteSemibold() const {
    auto spec = fonts::footnote;
    spec.weight = QFont::DemiBold;
    return make(spec);
}

QFont VaskFontPresets::footnoteMonospaced() const {
    auto spec = fonts::footnote;
    spec.design = FontDesign::monospaced;
    return make(spec);
}

QFont VaskFontPresets::title3MonospacedSemibold() const {
    auto spec = fonts::title3;
    spec.design = FontDesign::monospaced;
    spec.weight = QFont::DemiBold;
    return make(spec);
}

QFont VaskFontPresets::withWeight(const QFont& font, int weight) const {
    QFont copy = font;
    // QFont takes weights from 1 to 1000, and QML can pass any int.
    copy.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    return copy;
}

QFont VaskFontPresets::withDesign(const QFont& font, const QString& design) const {
    QFont copy = font;
    // Any string other than these two, "default" included, selects the standard design.
    const FontDesign chosen = design == QLatin1String("rounded")      ? FontDesign::rounded
                              : design == QLatin1String("monospaced") ? FontDesign::monospaced
                                                                      : FontDesign::standard;
    // Only the families change; size, weight and style hint are those of the font passed in.
    copy.setFamilies(fonts::families(chosen));
    return copy;
}

QFont VaskFontPresets::withMonospacedDigits(const QFont& font) const { return fonts::withMonospacedDigits(font); }

}  // namespace orvinta::ui
