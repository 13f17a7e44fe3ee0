/*
 * Checks the window's geometry rules, the storing of its frame and the tab list without opening a
 * window. The geometry cases are tables of plain rectangles, each compared with an exact result.
 * The tests that need preferences write them to a file in a temporary folder of their own, and
 * there the order of calls matters, because each call sees what the former ones stored.
 */
#include <gtest/gtest.h>

#include "TempFolder.hpp"
#include "ui/ShellController.hpp"
#include "ui/WindowRules.hpp"

namespace orvinta::testing {
namespace {

using namespace ui::window;

// Width and height are cut separately in each of the three sizes. On the 375x812 screen the widths
// 360, 390 and 430 become 360, 375 and 375, while of the heights only 840 is cut, to 812.
TEST(WindowRules, LimitsAreCutToTheScreensUsableArea) {
    struct Case {
        const char* name;
        std::optional<QRect> available;
        SizeLimits expected;
    };
    const Case cases[] = {
        {"no screen", std::nullopt, {{360, 780}, {390, 800}, {430, 840}}},
        {"1280x900 screen", QRect(0, 0, 1280, 900), {{360, 780}, {390, 800}, {430, 840}}},
        // A 768-pixel laptop with a 32-pixel panel: the whole window, tab bar
        // included, fits above the panel.
        {"1366x768 laptop", QRect(0, 32, 1366, 736), {{360, 736}, {390, 736}, {430, 736}}},
        {"narrow screen", QRect(0, 0, 375, 812), {{360, 780}, {375, 800}, {375, 812}}},
        {"tiny screen", QRect(0, 0, 320, 480), {{320, 480}, {320, 480}, {320, 480}}},
    };
    for (const Case& c : cases) EXPECT_EQ(sizeLimits(c.available), c.expected) << c.name;
}

TEST(WindowRules, CompactFrameIsCentredKeepsTheTopEdgeAndStaysOnScreen) {
    struct Case {
        const char* name;
        QRect current;
        std::optional<QRect> available;
        QRect expected;
    };
    // The new frame keeps the old one's horizontal centre and top edge, then is moved inside the
    // screen. In the first case the centre is 100 + 400 = 500, and 500 - 195 gives 305. In the
    // bottom case 500 + 800 passes 900, so the top moves up to 100.
    const Case cases[] = {
        {"centred on a wide window", QRect(100, 50, 800, 600), QRect(0, 0, 1920, 1080), QRect(305, 50, 390, 800)},
        {"without a screen nothing is cut", QRect(0, 0, 200, 200), std::nullopt, QRect(-95, 0, 390, 800)},
        {"pushed back from the left edge", QRect(0, 100, 100, 100), QRect(0, 0, 1280, 900), QRect(0, 100, 390, 800)},
        {"pushed up from the bottom", QRect(600, 500, 390, 800), QRect(0, 0, 1280, 900), QRect(600, 100, 390, 800)},
        {"low screen: fills it from top to bottom", QRect(400, 200, 390, 800), QRect(0, 32, 1366, 736),
         QRect(400, 32, 390, 736)},
        {"second screen to the right", QRect(2000, 0, 390, 800), QRect(1920, 0, 1280, 1024), QRect(2000, 0, 390, 800)},
    };
    for (const Case& c : cases) EXPECT_EQ(compactFrame(c.current, defaultSize, c.available), c.expected) << c.name;
}

TEST(WindowRules, FirstRunGetsTheCompactFrameLaterRunsTheSavedOne) {
    TempFolder folder;
    const auto store = platform::PreferenceStore::atPath(folder / "preferences.json");
    const QRect screen(0, 0, 1280, 900);

    // The centre of the 640-wide frame is 320, and 320 - 195 gives 125. This call also sets the
    // compact layout flag, which is why the same call below no longer returns a compact frame.
    EXPECT_EQ(initialFrame(store, "local", QRect(0, 0, 640, 480), screen), QRect(125, 0, 390, 800));
    EXPECT_EQ(store.boolean(compactLayoutKey), true);

    // Nothing saved yet (another environment's first start): keep the frame.
    EXPECT_EQ(initialFrame(store, "local", QRect(10, 10, 400, 800), screen), std::nullopt);

    ASSERT_TRUE(saveFrame(store, frameName("local"), QRect(700, 40, 420, 820)));
    // Pins the stored form, x, y, width and height parted by spaces, because frames already saved
    // must stay readable.
    EXPECT_EQ(store.string("Orvinta.local"), "700 40 420 820");
    EXPECT_EQ(initialFrame(store, "local", QRect(0, 0, 640, 480), screen), QRect(700, 40, 420, 820));
    // One frame per environment.
    EXPECT_EQ(initialFrame(store, "dev", QRect(0, 0, 640, 480), screen), std::nullopt);
    // A frame saved on a bigger screen comes back inside this one, within the limits.
    ASSERT_TRUE(saveFrame(store, frameName("local"), QRect(1500, 900, 1000, 1000)));
    // The size is first cut to the largest allowed, 430x840, and then the corner is pulled in:
    // 1280 - 430 = 850 and 900 - 840 = 60.
    EXPECT_EQ(initialFrame(store, "local", QRect(0, 0, 640, 480), screen), QRect(850, 60, 430, 840));
}

TEST(WindowRules, DamagedSavedFramesReadAsNone) {
    TempFolder folder;
    const auto store = platform::PreferenceStore::atPath(folder / "preferences.json");
    // Among these are too few and too many numbers, letters, a zero width, a negative height and a
    // number too large for a 32-bit integer.
    for (const char* text : {"", "1 2 3", "1 2 3 4 5", "a b c d", "1 2 0 5", "1 2 3 -4", "99999999999 0 1 1"}) {
        store.set("Orvinta.local", platform::PropertyValue(text));
        EXPECT_EQ(savedFrame(store, "Orvinta.local"), std::nullopt) << text;
    }
    // A value of another type must read as no frame too.
    store.set("Orvinta.local", platform::PropertyValue(true));
    EXPECT_EQ(savedFrame(store, "Orvinta.local"), std::nullopt);
}

TEST(WindowRules, TabsInTheirOrderWithIdentifiersAndShortcuts) {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;
    // Copied into strings so that the comparison goes by content. Comparing whole vectors also
    // catches a missing, added or reordered tab.
    for (const auto& tab : ui::tabEntries()) seen.emplace_back(tab.name, tab.symbol, tab.identifier, tab.shortcut);
    const decltype(seen) expected{{"connect", "globe.asia.australia", "mac-tab-connect", "Ctrl+1"},
                                  {"passes", "ticket", "mac-tab-passes", "Ctrl+2"},
                                  {"account", "person.crop.circle", "mac-tab-account", "Ctrl+3"}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace orvinta::testing
