/*
 * Pins the exact results of the window kit's rules: drawn font sizes, colours in both appearances,
 * text scale, column layout, icon drawing and text formatting. Many of the tests walk a local
 * table of cases, with a trace or message naming the row that failed. Scale and appearance go in
 * as plain arguments, so those checks need no desktop setting. The font and icon tests go further
 * and depend on the font families and icon files really being there. The text test is the one that
 * switches the preferred language, and its checks depend on the order of those switches.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QRawFont>
#include <QSvgRenderer>
#include <cmath>
#include <limits>

#include "Appearance.hpp"
#include "Fonts.hpp"
#include "Icons.hpp"
#include "KitMetrics.hpp"
#include "Palette.hpp"
#include "Texts.hpp"
#include "KitTestSupport.hpp"

namespace orvinta::ui {
namespace {

// The drawn size is the preset's size less two, at least 12, then multiplied by the text scale and
// rounded. A preset drawn at 15 gives 22.5 at scale 1.5 and so 23; one drawn at 13 gives 19.5 and
// so 20.
TEST(KitFonts, PresetsDrawTwoSmallerWithAFloorOfTwelveTimesTheTextScale) {
    const struct {
        const char* preset;
        FontSpec spec;
        int atScale1;
        int atScale1_5;
        QFont::Weight weight;
        FontDesign design;
    } cases[] = {
        {"largeDisplay", fonts::largeDisplay, 32, 48, QFont::Bold, FontDesign::rounded},
        {"display", fonts::display, 26, 39, QFont::Bold, FontDesign::rounded},
        {"title2", fonts::title2, 20, 30, QFont::DemiBold, FontDesign::standard},
        {"title3", fonts::title3, 18, 27, QFont::Normal, FontDesign::standard},
        {"title3Semibold", fonts::title3Semibold, 18, 27, QFont::DemiBold, FontDesign::standard},
        {"headline", fonts::headline, 15, 23, QFont::DemiBold, FontDesign::standard},
        {"body", fonts::body, 15, 23, QFont::Normal, FontDesign::standard},
        {"bodySemibold", fonts::bodySemibold, 15, 23, QFont::DemiBold, FontDesign::standard},
        {"subheadline", fonts::subheadline, 13, 20, QFont::Normal, FontDesign::standard},
        {"subheadlineMedium", fonts::subheadlineMedium, 13, 20, QFont::Medium, FontDesign::standard},
        {"subheadlineSemibold", fonts::subheadlineSemibold, 13, 20, QFont::DemiBold, FontDesign::standard},
        {"navigationTitle", fonts::navigationTitle, 13, 20, QFont::DemiBold, FontDesign::standard},
        {"footnote", fonts::footnote, 12, 18, QFont::Normal, FontDesign::standard},
        {"note", fonts::note, 12, 18, QFont::Normal, FontDesign::standard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        EXPECT_EQ(c.spec.weight, c.weight);
        EXPECT_EQ(c.spec.design, c.design);
        // The weight is checked twice, in the spec and in the finished QFont, so a weight lost
        // while building the font shows up here.
        const QFont standard = fonts::font(c.spec, 1.0);
        EXPECT_EQ(standard.pixelSize(), c.atScale1);
        EXPECT_EQ(standard.weight(), c.weight);
        EXPECT_EQ(fonts::font(c.spec, 1.5).pixelSize(), c.atScale1_5);
    }
    // The floor applies before the scaling: 12 and 14 draw as 12 too.
    EXPECT_EQ(fonts::drawnPixelSize(12, 1.0), 12);
    EXPECT_EQ(fonts::drawnPixelSize(14, 1.0), 12);
    // Shows the order of the steps: 13 less two is 11, raised to 12, then doubled to 24. Scaling
    // before the floor would give 22.
    EXPECT_EQ(fonts::drawnPixelSize(13, 2.0), 24);
    // 17 less two is 15, times 1.25 is 18.75, which rounds up to 19.
    EXPECT_EQ(fonts::drawnPixelSize(17, 1.25), 19);
}

TEST(KitFonts, TheFamiliesArePresentAndDrawChineseRoundedAndTabularDigits) {
    // QFontInfo reports the font that was really matched, not the one asked for, so a missing
    // family fails here instead of being quietly replaced.
    const QFontInfo body(fonts::font(fonts::body, 1.0));
    EXPECT_EQ(body.family(), QStringLiteral("Noto Sans CJK SC"));
    const QFontInfo brand(fonts::font(fonts::largeDisplay, 1.0));
    EXPECT_EQ(brand.family(), QStringLiteral("Quicksand"));
    EXPECT_TRUE(brand.bold());
    // Built by hand from the footnote size, since none of the presets in the table above is
    // monospaced. Only the fixed pitch is required; the family is printed on failure.
    const QFontInfo code(fonts::font(FontSpec{fonts::footnote.size, TextStyle::footnote, QFont::Normal, FontDesign::monospaced}, 1.0));
    EXPECT_TRUE(code.fixedPitch()) << code.family().toStdString();

    // Chinese text and region flags have glyphs in the chosen families.
    const QFontMetricsF metrics(fonts::font(fonts::body, 1.0));
    EXPECT_TRUE(metrics.inFontUcs4(0x8FD4));  // 返
    const QRawFont emoji = QRawFont::fromFont(QFont(QStringLiteral("Noto Color Emoji")));
    // A substitute font might be loaded in place of the named one, so the family is checked before
    // its glyphs.
    EXPECT_EQ(emoji.familyName(), QStringLiteral("Noto Color Emoji"));
    EXPECT_TRUE(emoji.supportsCharacter(0x1F1E8U));  // regional indicator C

    // Monospaced digits: every digit as wide as the others.
    for (const auto& spec : {fonts::body, fonts::subheadline, fonts::footnote}) {
        const QFontMetricsF digits(fonts::withMonospacedDigits(fonts::font(spec, 1.0)));
        // The width of zero is the measure for the other nine digits, at each of the three sizes.
        const double zero = digits.horizontalAdvance(QLatin1Char('0'));
        for (char digit = '1'; digit <= '9'; ++digit) {
            EXPECT_DOUBLE_EQ(digits.horizontalAdvance(QLatin1Char(digit)), zero) << digit;
        }
    }
}

TEST(KitColours, LightAndDarkValues) {
    // Colours are compared as whole red, green, blue and alpha bytes, which leaves out differences
    // in how QColor stores them.
    const auto rgb = [](const QColor& color) {
        return std::array<int, 4>{color.red(), color.green(), color.blue(), color.alpha()};
    };
    // Turns fractions into opaque bytes, rounding to nearest: 0.12, 0.38 and 0.25 become 31, 97
    // and 64.
    const auto f = [](double r, double g, double b) {
        return std::array<int, 4>{static_cast<int>(std::lround(r * 255)), static_cast<int>(std::lround(g * 255)),
                                  static_cast<int>(std::lround(b * 255)), 255};
    };
    // The accent turns lighter in the dark appearance, while the accent fill keeps the same value
    // in both.
    const struct {
        const char* name;
        KitColor color;
        std::array<int, 4> light;
        std::array<int, 4> dark;
    } cases[] = {
        {"page background", KitColor::pageBackground, {242, 242, 247, 255}, {0, 0, 0, 255}},
        {"card background", KitColor::cardBackground, {255, 255, 255, 255}, {28, 28, 30, 255}},
        {"accent", KitColor::accent, f(0.12, 0.38, 0.25), f(0.42, 0.82, 0.62)},
        {"accent fill", KitColor::accentFill, f(0.12, 0.38, 0.25), f(0.12, 0.38, 0.25)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rgb(kitColor(c.color, false)), c.light);
        EXPECT_EQ(rgb(kitColor(c.color, true)), c.dark);
    }
    // The label and separator colours follow the appearance: dark ink on
    // light, light ink on dark, fainter from primary to tertiary.
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The red channel stands for the ink: 0 on light and 255 on dark. The separator shares the
        // ink but has no place in the order of alphas below.
        const int ink = dark ? 255 : 0;
        for (auto color : {KitColor::primary, KitColor::secondary, KitColor::tertiary, KitColor::separator}) {
            EXPECT_EQ(kitColor(color, dark).red(), ink);
        }
        EXPECT_GT(kitColor(KitColor::primary, dark).alphaF(), kitColor(KitColor::secondary, dark).alphaF());
        EXPECT_GT(kitColor(KitColor::secondary, dark).alphaF(), kitColor(KitColor::tertiary, dark).alphaF());
    }
}

// Only the value 1 gives dark. A missing value, 0, 2 and numbers beyond them all give light, so an
// unexpected setting cannot turn the window dark.
TEST(KitColours, OnlyAPreferenceForDarkDrawsDark) {
    const struct {
        std::optional<std::uint32_t> scheme;
        bool dark;
    } cases[] = {{std::nullopt, false}, {0U, false}, {1U, true}, {2U, false}, {3U, false}, {0xFFFFFFFFU, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(isDarkColorScheme(c.scheme), c.dark) << (c.scheme ? std::to_string(*c.scheme) : "nothing");
    }
}

// A missing, zero, negative or non-finite factor counts as 1.0, and other factors are held between
// 0.5 and 3.0. The rejection has to come before the limits: otherwise 0.0 would give 0.5 and
// infinity 3.0.
TEST(KitColours, TextScaleFromTheDesktopFactor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> factor;
        double scale;
    } cases[] = {{std::nullopt, 1.0}, {1.0, 1.0}, {1.25, 1.25}, {0.0, 1.0}, {-2.0, 1.0},
                 {nan, 1.0},          {inf, 1.0}, {0.2, 0.5},   {9.0, 3.0}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(textScaleFromFactor(c.factor), c.scale) << (c.factor ? std::to_string(*c.factor) : "nothing");
    }
}

// GNOME's "large text" (1.25) and the largest ordinary size stay ordinary;
// from 1.5 on the layouts take their accessibility form.
TEST(KitColours, AccessibilityTextSizesStartAtOneAndAHalf) {
    // The rows 1.49 and 1.5 fix the threshold and show that 1.5 itself belongs to the
    // accessibility side.
    const struct {
        double scale;
        bool accessibility;
    } cases[] = {{0.5, false}, {1.0, false}, {1.25, false}, {1.35, false}, {1.49, false},
                 {1.5, true},  {1.75, true}, {3.0, true}};
    for (const auto& c : cases) EXPECT_EQ(isAccessibilityTextScale(c.scale), c.accessibility) << c.scale;
}

TEST(KitLayout, ColumnsMeasureAndPlace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Children that ignore the offered width and return a set height, so the rows test only the
    // adding up.
    const auto fixed = [](std::vector<double> heights) {
        std::vector<std::function<double(double)>> children;
        for (double h : heights) children.emplace_back([h](double) { return h; });
        return children;
    };
    // Spacing of 16 goes between children, not before the first or after the last. For heights 40,
    // 60 and 20 the tops are 0, 56 and 132, and the total is 132 + 20 = 152. Having no width
    // offered gives 382, infinity and not-a-number give 430, and a negative width gives 0.
    const struct {
        const char* label;
        std::optional<double> offered;
        std::vector<double> heights;
        double width;
        double height;
        std::vector<double> tops;
    } cases[] = {
        {"none", 300.0, {}, 300, 0, {}},
        {"one child, no spacing", 300.0, {40}, 300, 40, {0}},
        {"three", 300.0, {40, 60, 20}, 300, 152, {0, 56, 132}},
        {"no width offered", std::nullopt, {10}, 382, 10, {0}},
        {"infinite", inf, {10}, 430, 10, {0}},
        {"not a number", nan, {}, 430, 0, {}},
        {"negative", -20.0, {10, 10}, 0, 36, {0, 26}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto layout = metrics::layOutColumns(c.offered, 16, fixed(c.heights));
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
        EXPECT_EQ(layout.tops, c.tops);
    }
    // Every child is asked at the full width.
    std::vector<double> askedWidths;
    // The first child's height depends on the width, as wrapped text does: at 150 it is 40, so the
    // column is 40 + 16 + 10 = 66 high.
    const std::vector<std::function<double(double)>> wrapping{
        [&](double w) { askedWidths.push_back(w); return w < 200 ? 40.0 : 20.0; },
        [&](double w) { askedWidths.push_back(w); return 10.0; }};
    EXPECT_EQ(metrics::layOutColumns(150.0, 16, wrapping).height, 66);
    // Two entries also mean that each child is measured exactly once.
    EXPECT_EQ(askedWidths, (std::vector<double>{150, 150}));
}

// The page column takes the window's width up to 430 and never goes below zero.
TEST(KitLayout, PageColumnEntryIconAndDivider) {
    EXPECT_EQ(metrics::pageColumnWidth(1200), 430);
    EXPECT_EQ(metrics::pageColumnWidth(430), 430);
    EXPECT_EQ(metrics::pageColumnWidth(360), 360);
    EXPECT_EQ(metrics::pageColumnWidth(-1), 0);

    for (double scale : {1.0, 1.25, 2.0}) {
        SCOPED_TRACE(scale);
        const auto icon = metrics::entryIcon(scale);
        EXPECT_DOUBLE_EQ(icon.tile, 24 * scale);
        EXPECT_DOUBLE_EQ(icon.glyph, 20 * scale);
        // The corner keeps its proportion to the tile: at scale 2 the tile is 48 and the radius
        // 10.
        EXPECT_DOUBLE_EQ(icon.cornerRadius / icon.tile, 5.0 / 24.0);
    }
    EXPECT_DOUBLE_EQ(metrics::entryIcon(1.0).cornerRadius, 5);
    // The results fit the first argument plus the scaled tile plus a fixed 8: 24 + 24 + 8 = 56
    // here, and 24 + 36 + 8 = 68 at scale 1.5. The 8 does not grow with the text.
    EXPECT_EQ(metrics::entryDividerInset(24, 1.0), 56);
    EXPECT_EQ(metrics::entryDividerInset(20, 1.0), 52);
    EXPECT_EQ(metrics::entryDividerInset(24, 1.5), 68);
}

TEST(KitIcons, EverySymbolOfTheTableIsADrawableFileInOneColour) {
    // A symbol is covered by this test only if it is listed here.
    const char* symbols[] = {"arrow.clockwise", "chevron.left", "chevron.right", "checkmark.circle.fill",
                             "info.circle", "server.rack", "globe.asia.australia", "clock.arrow.circlepath",
                             "doc.text", "square.and.arrow.up", "person.fill", "hand.raised", "ticket", "trash",
                             "lock", "power", "link", "clock", "network", "envelope"};
    IconImageProvider provider;
    for (const char* symbol : symbols) {
        SCOPED_TRACE(symbol);
        const auto file = iconFile(symbol);
        // An assertion rather than an expectation, because the lines below dereference the file.
        ASSERT_TRUE(file);
        EXPECT_TRUE(QSvgRenderer(*file).isValid()) << file->toStdString();
        QSize size;
        // The id carries the symbol's name and its colour as alpha, red, green and blue in hex;
        // this one is the light accent, 31, 97 and 64.
        const QImage image =
            provider.requestImage(QString::fromLatin1(symbol) + QStringLiteral("?color=ff1f6140"), &size, QSize(32, 32));
        EXPECT_EQ(size, QSize(32, 32));
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Only fully opaque pixels are compared. Smoothed edges are partly transparent,
                // and their stored colour can be off by rounding.
                if (pixel.alpha() < 255) continue;
                ++inked;
                EXPECT_EQ(pixel.rgb(), QColor(0x1f, 0x61, 0x40).rgb());
            }
        }
        // Without a minimum of inked pixels, a blank image would pass, as the loop would have
        // compared nothing.
        EXPECT_GT(inked, 10);
    }
    // An unknown symbol yields no file and an empty source, not a URL that would fail later.
    EXPECT_FALSE(iconFile("no.such.symbol"));
    Icons icons;
    EXPECT_EQ(icons.source(QStringLiteral("no.such.symbol"), Qt::black), QString());
    // The source has the same form that requestImage is given above, with the alpha of an opaque
    // colour written out as ff.
    EXPECT_EQ(icons.source(QStringLiteral("chevron.left"), QColor(0x10, 0x20, 0x30)),
              QStringLiteral("image://vaskicon/chevron.left?color=ff102030"));
}

TEST(KitTexts, FormatsTheLookedUpTextWithTheLanguagesDigits) {
    Texts texts;
    testing::preferLanguage("en");
    // The number gets the grouping of the chosen language, so the English setting above has to
    // come first.
    EXPECT_EQ(texts.format(QStringLiteral("%d orders, %@"), {1234, QStringLiteral("x")}), QStringLiteral("1,234 orders, x"));
    // A whole QML number is an integer; anything else goes in as text.
    EXPECT_EQ(texts.format(QStringLiteral("%d / %@"), {3.0, 2.5}), QStringLiteral("3 / 2.5"));
    // A placeholder with no argument left stays in the text as it is.
    EXPECT_EQ(texts.format(QStringLiteral("%@ and %@"), {QStringLiteral("one")}), QStringLiteral("one and %@"));
    // The already looked-up text is not looked up again.
    EXPECT_EQ(texts.format(QStringLiteral("返回"), {}), QStringLiteral("返回"));
    // In contrast to format, text does look its argument up, so the same string comes back in
    // English.
    EXPECT_EQ(texts.text(QStringLiteral("返回")), QStringLiteral("Back"));
    // The Texts object made at the start is kept across the switch, which shows that the language
    // is not fixed when it is created.
    testing::preferLanguage("zh-Hans");
    EXPECT_EQ(texts.text(QStringLiteral("返回")), QStringLiteral("返回"));
}

}  // namespace
}  // namespace orvinta::ui
