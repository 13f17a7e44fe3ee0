/*
 * Loads QML scenes into a real window and checks what a user or a screen reader would meet:
 * colours, sizes, clicks, typed keys, clipboard contents and translated texts. A test opens a
 * Scene, looks up items by objectName, reads their QML properties through QObject::property and,
 * where it changes something, lets the window settle before looking again. The appearance and the
 * language outlive a scene, so tests that alter them rely on the KitScene fixture to put them
 * back. Expected sizes are plain numbers here, so a change to the kit's metrics has to be repeated
 * in this code.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>

#include "Appearance.hpp"
#include "KitSetup.hpp"
#include "KitTestSupport.hpp"
#include "Palette.hpp"

namespace orvinta::ui {
namespace {

using testing::Scene;

// Reads the colour by property name because the QML types are not known to C++. A name the object
// lacks gives an invalid QColor, whose channels read as opaque black, so a misspelt name shows up
// as a colour mismatch.
QColor colorOf(QObject* object, const char* property = "color") { return object->property(property).value<QColor>(); }

// A Qt Quick control exposes its two visual parts as the properties background and contentItem.
// Callers use the result without a null check, so the control passed in must have that part.
QQuickItem* background(QQuickItem* control) { return control->property("background").value<QQuickItem*>(); }
QQuickItem* label(QQuickItem* control) { return control->property("contentItem").value<QQuickItem*>(); }

// Multiplies the alpha the colour already has instead of replacing it. An opaque colour with
// factor 0.08 ends at alpha 20 of 255; one that is already half transparent would end at half of
// that.
QColor withAlpha(QColor color, double factor) {
    color.setAlphaF(static_cast<float>(color.alphaF() * factor));
    return color;
}

// Colours compared as 8-bit channels (QML computes them in floating point).
std::array<int, 4> channels(const QColor& color) { return {color.red(), color.green(), color.blue(), color.alpha()}; }

class KitScene : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test body early, so a test that stops in dark mode,
    // at scale 1.5 or in German does not pass that state on. The next scene starts light, at scale
    // 1 and in Chinese, which the literal texts expected here depend on.
    void TearDown() override {
        Appearance::shared().setDark(false);
        Appearance::shared().setTextScale(1.0);
        testing::preferLanguage("zh-Hans");
    }
};

TEST_F(KitScene, ButtonColoursEnabledAndDisabledInBothAppearances) {
    Scene scene(QStringLiteral("Buttons"));
    // The same scene goes through both appearances, so this also proves that colours follow a
    // change while the window is open, not just when the scene loads.
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::shared().setDark(dark);
        scene.settle();
        auto* enabled = scene.item(QStringLiteral("primary-enabled"));
        auto* disabled = scene.item(QStringLiteral("primary-disabled"));
        ASSERT_TRUE(enabled && disabled);
        EXPECT_EQ(channels(colorOf(background(enabled))), channels(kitColor(KitColor::accentFill, dark)));
        EXPECT_EQ(channels(colorOf(label(enabled))), channels(QColor(Qt::white)));
        // A disabled primary button does not fade its accent fill: it switches to the primary
        // colour at 8 percent, with secondary as the label colour.
        EXPECT_EQ(channels(colorOf(background(disabled))),
                  channels(withAlpha(kitColor(KitColor::primary, dark), 0.08)));
        EXPECT_EQ(channels(colorOf(label(disabled))), channels(kitColor(KitColor::secondary, dark)));

        auto* secondary = scene.item(QStringLiteral("secondary-enabled"));
        auto* secondaryOff = scene.item(QStringLiteral("secondary-disabled"));
        ASSERT_TRUE(secondary && secondaryOff);
        EXPECT_EQ(channels(colorOf(background(secondary))), channels(withAlpha(kitColor(KitColor::accent, dark), 0.12)));
        EXPECT_EQ(channels(colorOf(label(secondary))), channels(kitColor(KitColor::accent, dark)));
        // The secondary button keeps its accent hue when disabled and drops from 12 to 5 percent;
        // its label leaves the accent colour altogether.
        EXPECT_EQ(channels(colorOf(background(secondaryOff))),
                  channels(withAlpha(kitColor(KitColor::accent, dark), 0.05)));
        EXPECT_EQ(channels(colorOf(label(secondaryOff))), channels(kitColor(KitColor::secondary, dark)));
    }
}

// A screen reader's press (AT-SPI's first action) clicks every kit button
// that is enabled, and none that is not.
TEST_F(KitScene, AnAccessibilityPressClicksEnabledButtonsOnly) {
    Scene scene(QStringLiteral("Buttons"));
    const struct {
        const char* objectName;
        // The accessible name expected for the button. Both buttons of a pair share it, so
        // disabling a button must not change what a screen reader announces.
        const char* name;
        bool enabled;
    } cases[] = {
        {"primary-enabled", "连接", true},       {"primary-disabled", "连接", false},
        {"secondary-enabled", "刷新", true},     {"secondary-disabled", "刷新", false},
        {"text-button", "忘记密码", true},       {"text-button-disabled", "忘记密码", false},
        {"icon-button", "关闭", true},           {"icon-button-disabled", "关闭", false},
        {"bar-button", "返回", true},            {"bar-button-disabled", "返回", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objectName);
        QQuickItem* button = scene.item(QString::fromUtf8(c.objectName));
        ASSERT_TRUE(button);
        // The string form of the signal is needed because the button is known here just as a
        // QQuickItem, which declares no clicked signal for a member pointer to name.
        QSignalSpy clicks(button, SIGNAL(clicked()));
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(face && face->actionInterface());
        EXPECT_EQ(face->role(), QAccessible::Button);
        EXPECT_EQ(face->text(QAccessible::Name), QString::fromUtf8(c.name));
        const QStringList actions = face->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty());
        EXPECT_EQ(actions.front(), QAccessibleActionInterface::pressAction());
        // The action is also invoked on the disabled buttons. They still offer a press as their
        // first action, and the click count of 0 shows that the press has no effect.
        face->actionInterface()->doAction(actions.front());
        EXPECT_EQ(clicks.count(), c.enabled ? 1 : 0);
    }
}

TEST_F(KitScene, ButtonWidthsHeightsAndWrapping) {
    Scene scene(QStringLiteral("Buttons"));
    auto* hugging = scene.item(QStringLiteral("primary-enabled"));
    auto* full = scene.item(QStringLiteral("primary-full"));
    auto* longButton = scene.item(QStringLiteral("primary-long"));
    auto* secondary = scene.item(QStringLiteral("secondary-enabled"));
    auto* text = scene.item(QStringLiteral("text-button"));
    ASSERT_TRUE(hugging && full && longButton && secondary && text);

    EXPECT_DOUBLE_EQ(full->width(), 400);
    // The button hugs its label with 32 pixels of horizontal padding in total; the secondary style
    // below uses 24. Comparing with the label's implicit width keeps the test independent of the
    // installed font.
    EXPECT_DOUBLE_EQ(hugging->width(), label(hugging)->implicitWidth() + 32);
    // An upper bound well under the 400 of the full-width button, so a hugging button that started
    // to stretch would be noticed.
    EXPECT_LT(hugging->width(), 200);
    EXPECT_DOUBLE_EQ(hugging->height(), 44);
    EXPECT_DOUBLE_EQ(secondary->width(), label(secondary)->implicitWidth() + 24);
    EXPECT_DOUBLE_EQ(secondary->height(), 32);
    EXPECT_DOUBLE_EQ(text->height(), 44);

    // Too long for one line: it wraps, stays centred and the button grows
    // to hold every line.
    auto* longLabel = label(longButton);
    EXPECT_DOUBLE_EQ(longButton->width(), 200);
    EXPECT_GE(longLabel->property("lineCount").toInt(), 2);
    EXPECT_EQ(longLabel->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
    EXPECT_GT(longButton->height(), 44);
    // The height is the wrapped text plus 20. For short labels 44 is the height instead, which is
    // why the line above first makes sure that the text has pushed the button past it.
    EXPECT_DOUBLE_EQ(longButton->height(), longLabel->implicitHeight() + 20);
    // The label must be given at least the height its text asks for, otherwise the last line would
    // be cut off although the button itself had grown.
    EXPECT_GE(longLabel->height(), longLabel->implicitHeight());
}

TEST_F(KitScene, PressedButtonsAreDrawnFainter) {
    Scene scene(QStringLiteral("Buttons"));
    const struct {
        const char* name;
        // The opacity of the whole button while it is held down. The primary style fades less
        // (0.8) than the secondary and text styles (0.65).
        double pressed;
    } cases[] = {{"primary-enabled", 0.8}, {"secondary-enabled", 0.65}, {"text-button", 0.65}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* button = scene.item(QString::fromLatin1(c.name));
        ASSERT_TRUE(button);
        // Mouse events are sent to the window, so the button's centre has to be converted from its
        // own coordinates to those of the scene.
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        EXPECT_DOUBLE_EQ(button->opacity(), 1.0);
        QTest::mousePress(&scene.view(), Qt::LeftButton, Qt::NoModifier, centre);
        scene.settle();
        EXPECT_DOUBLE_EQ(button->opacity(), c.pressed);
        // The release belongs to the check: opacity has to return to 1.0, and a button left
        // pressed would keep the mouse from the next one in the loop.
        QTest::mouseRelease(&scene.view(), Qt::LeftButton, Qt::NoModifier, centre);
        scene.settle();
        EXPECT_DOUBLE_EQ(button->opacity(), 1.0);
    }
    // The capsule is the hit area: its rounded corner is not.
    auto* button = scene.item(QStringLiteral("primary-enabled"));
    // The point lies inside the bounding rectangle but outside the capsule. At height 44 the end
    // is an arc of radius 22 around (22, 22), and (1, 1) is about 29.7 away from that centre.
    const QPoint corner = button->mapToScene(QPointF(1, 1)).toPoint();
    QTest::mousePress(&scene.view(), Qt::LeftButton, Qt::NoModifier, corner);
    scene.settle();
    EXPECT_FALSE(button->property("pressed").toBool());
    QTest::mouseRelease(&scene.view(), Qt::LeftButton, Qt::NoModifier, corner);
}

TEST_F(KitScene, FieldsPasswordsAndTheFocusOutline) {
    Scene scene(QStringLiteral("Buttons"));
    auto* plain = scene.item(QStringLiteral("field-plain"));
    auto* password = scene.item(QStringLiteral("field-password"));
    auto* outlined = scene.item(QStringLiteral("field-outlined"));
    ASSERT_TRUE(plain && password && outlined);
    EXPECT_GE(plain->height(), 44);
    EXPECT_EQ(plain->property("echoMode").toInt(), 0);  // Normal
    EXPECT_EQ(password->property("echoMode").toInt(), 2);  // Password
    // These hints tell an input method not to store, suggest or display what is typed. They are
    // set on the password field, while the plain field must leave predictive text available, as
    // checked below.
    const int hints = password->property("inputMethodHints").toInt();
    EXPECT_TRUE(hints & Qt::ImhSensitiveData);
    EXPECT_TRUE(hints & Qt::ImhNoPredictiveText);
    EXPECT_TRUE(hints & Qt::ImhHiddenText);
    EXPECT_EQ(plain->property("inputMethodHints").toInt() & Qt::ImhNoPredictiveText, 0);
    // The shown text must be six copies of the mask character, one for each character of the
    // password in the scene. The mask character is read from the field because it depends on the
    // platform's style.
    EXPECT_EQ(password->property("displayText").toString(), QString(6, password->property("passwordCharacter").toString().at(0)));

    // Both fields contain an outline item, so its presence says nothing; visibility is what tells
    // the outlined field from the plain one.
    auto* outline = outlined->findChild<QQuickItem*>(QStringLiteral("vask-field-outline"));
    auto* noOutline = plain->findChild<QQuickItem*>(QStringLiteral("vask-field-outline"));
    ASSERT_TRUE(outline && noOutline);
    EXPECT_TRUE(outline->isVisible());
    EXPECT_FALSE(noOutline->isVisible());
    // border is a grouped QML property, which C++ sees as an object of its own, so its width takes
    // a second property read.
    EXPECT_EQ(outline->property("border").value<QObject*>()->property("width").toDouble(), 1.5);

    // Typing goes into the field.
    scene.click(plain);
    // Key events go to the window, which hands them to the item with active focus. The click above
    // must come first, or the characters would not reach this field.
    for (char key : std::string("a@b.c")) QTest::keyClick(&scene.view(), key);
    scene.settle();
    EXPECT_EQ(plain->property("text").toString(), QStringLiteral("a@b.c"));
}

TEST_F(KitScene, ShareButtonCopiesExactlyTheTextOrTheLink) {
    Scene scene(QStringLiteral("Buttons"));
    auto* shareText = scene.item(QStringLiteral("share-text"));
    auto* shareLink = scene.item(QStringLiteral("share-link"));
    ASSERT_TRUE(shareText && shareLink);
    auto* clipboard = QGuiApplication::clipboard();
    // Starts from an empty clipboard, so text left there by something else cannot satisfy the
    // checks below.
    clipboard->clear();

    EXPECT_EQ(label(shareText)->property("text").toString(), QStringLiteral("分享邀请"));
    // The text button in the primary look; the link button in the secondary
    // one with its symbol before the label.
    EXPECT_EQ(channels(colorOf(background(shareText))), channels(kitColor(KitColor::accentFill, false)));
    EXPECT_EQ(channels(colorOf(label(shareText))), channels(QColor(Qt::white)));
    EXPECT_EQ(channels(colorOf(background(shareLink))), channels(withAlpha(kitColor(KitColor::accent, false), 0.12)));
    EXPECT_EQ(channels(colorOf(label(shareLink))), channels(kitColor(KitColor::accent, false)));
    // findChildren searches the whole subtree, so the symbol may sit at any depth inside the
    // label. It is recognised by its name property, and it has to be visible.
    const auto symbols = label(shareLink)->findChildren<QQuickItem*>();
    EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [](QQuickItem* child) {
        return child->isVisible() && child->property("name").toString() == QStringLiteral("link");
    }));
    // The opposite check for the button without a symbol. Children with no name property at all
    // are passed over, and so are hidden or unnamed symbol items, because none of them draws a
    // named symbol.
    const auto plain = label(shareText)->findChildren<QQuickItem*>();
    EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), [](QQuickItem* child) {
        return child->isVisible() && child->property("name").isValid() && !child->property("name").toString().isEmpty();
    })) << "no symbol unless one is named";
    scene.click(shareText);
    EXPECT_EQ(clipboard->text(), QStringLiteral("用邀请码 AB12 注册 Orvinta: https://orvinta.example/r/AB12"));
    // The shared text contains a link, yet it must be offered as text alone. With a URL on the
    // clipboard as well, a receiving program could paste just the link and lose the invitation
    // around it.
    EXPECT_FALSE(clipboard->mimeData()->hasUrls());
    // The confirmation replaces the label for a limited time, so it is read straight after the
    // click, before the wait at the end of the test.
    EXPECT_EQ(label(shareText)->property("text").toString(), QStringLiteral("已复制"));

    scene.click(shareLink);
    EXPECT_EQ(clipboard->text(), QStringLiteral("https://orvinta.example/r/AB12?x=1"));
    ASSERT_TRUE(clipboard->mimeData()->hasUrls());
    // The link is offered as text and as a URL list, and the query part has to survive in both.
    EXPECT_EQ(clipboard->mimeData()->urls(), QList<QUrl>{QUrl(QStringLiteral("https://orvinta.example/r/AB12?x=1"))});
    // The feedback goes away again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return label(shareText)->property("text").toString() == QStringLiteral("分享邀请"); }, 4000));
}

TEST_F(KitScene, BrandNameCarriesThePlatformLine) {
    Scene scene(QStringLiteral("Buttons"));
    auto* line = scene.item(QStringLiteral("brand-for-mac"));
    ASSERT_TRUE(line);
    // The objectName mentions mac, but it serves only as the lookup key here; the visible text has
    // to be the Linux one.
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("for Linux"));
    EXPECT_EQ(line->property("font").value<QFont>().pixelSize(), 12);
}

// One setup of the detail bar and the counts expected after a single press. An enabled press
// raises exactly one of the two counters: backRuns when a back action is set, dismissals when not.
// A disabled one raises neither.
struct BackCase {
    const char* label;
    bool useBackAction;
    bool backOn;
    int backRuns;
    int dismissals;
};

// Runs each of the four setups with each of the three ways to go back, twelve combinations in all,
// so a click and both shortcuts are held to the same outcome.
TEST_F(KitScene, BackControlAndShortcutsRunTheBackActionOrDismiss) {
    const BackCase cases[] = {
        {"back action", true, true, 1, 0},
        {"no back action", false, true, 0, 1},
        {"back disabled", true, false, 0, 0},
        {"back disabled, no action", false, false, 0, 0},
    };
    const struct {
        const char* label;
        // Takes the scene as an argument because the table is built before any scene exists; the
        // click looks up its button at the moment of pressing.
        std::function<void(Scene&)> press;
    } presses[] = {
        {"click", [](Scene& scene) { scene.click(scene.item(QStringLiteral("mac-detail-back"))); }},
        {"Ctrl+[", [](Scene& scene) { QTest::keyClick(&scene.view(), Qt::Key_BracketLeft, Qt::ControlModifier); }},
        {"Alt+Left", [](Scene& scene) { QTest::keyClick(&scene.view(), Qt::Key_Left, Qt::AltModifier); }},
    };
    for (const auto& c : cases) {
        for (const auto& press : presses) {
            SCOPED_TRACE(std::string(c.label) + " / " + press.label);
            // A fresh scene for each combination. The counters are properties of its root, so a
            // reused scene would carry earlier presses into the next expectation.
            Scene scene(QStringLiteral("Detail"));
            scene.root()->setProperty("useBackAction", c.useBackAction);
            scene.root()->setProperty("backOn", c.backOn);
            // Both properties must have taken effect before the press; otherwise the press could
            // still meet the scene's initial setup.
            scene.settle();
            press.press(scene);
            scene.settle();
            EXPECT_EQ(scene.root()->property("backRuns").toInt(), c.backRuns);
            EXPECT_EQ(scene.root()->property("dismissals").toInt(), c.dismissals);
        }
    }
}

TEST_F(KitScene, DetailBarTitleAndRefreshControl) {
    Scene scene(QStringLiteral("Detail"));
    auto* title = scene.item(QStringLiteral("mac-detail-title"));
    auto* back = scene.item(QStringLiteral("mac-detail-back"));
    ASSERT_TRUE(title && back);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("路由设置"));
    EXPECT_EQ(back->property("label").toString(), QStringLiteral("返回"));
    EXPECT_EQ(QSizeF(back->width(), back->height()), QSizeF(44, 44));

    // Without refresh there is no refresh control.
    auto* refresh = scene.find(QStringLiteral("detail-refresh"));
    // The lookup above uses find because item would record a failure for a missing control. Both
    // ways of leaving it out are accepted: not created, or created but hidden.
    EXPECT_TRUE(refresh == nullptr || !refresh->isVisible());

    scene.root()->setProperty("withRefresh", true);
    scene.settle();
    // Looked up again because the first lookup may have returned null; the control may exist only
    // since withRefresh was set.
    refresh = scene.item(QStringLiteral("detail-refresh"));
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->isVisible());
    scene.click(refresh);
    EXPECT_EQ(scene.root()->property("refreshRuns").toInt(), 1);

    // Shown but disabled: pressing it does nothing.
    scene.root()->setProperty("refreshOn", false);
    scene.settle();
    EXPECT_TRUE(refresh->isVisible());
    scene.click(refresh);
    // Still 1 from the earlier click, so the click on the disabled control has not been counted.
    EXPECT_EQ(scene.root()->property("refreshRuns").toInt(), 1);
    // The refresh control has no shortcut of its own; Ctrl+[ still goes back.
    QTest::keyClick(&scene.view(), Qt::Key_BracketLeft, Qt::ControlModifier);
    scene.settle();
    EXPECT_EQ(scene.root()->property("refreshRuns").toInt(), 1);
    // The shortcut raised backRuns and left refreshRuns alone, so the two controls do not share a
    // key.
    EXPECT_EQ(scene.root()->property("backRuns").toInt(), 1);
}

TEST_F(KitScene, EntryLabelsLayOutTheirLines) {
    Scene scene(QStringLiteral("Entries"));
    auto* plain = scene.item(QStringLiteral("entry-plain"));
    auto* withDetail = scene.item(QStringLiteral("entry-detail"));
    auto* longTitle = scene.item(QStringLiteral("entry-long"));
    auto* noTrailing = scene.item(QStringLiteral("entry-no-trailing"));
    ASSERT_TRUE(plain && withDetail && longTitle && noTrailing);

    // An empty detail shows no line and no gap; its identifier adds nothing.
    EXPECT_EQ(plain->findChild<QQuickItem*>(QStringLiteral("entry-plain-detail")), nullptr);
    auto* plainTitle = plain->findChild<QQuickItem*>(QStringLiteral("vask-entry-title"));
    ASSERT_TRUE(plainTitle);
    // The row is as tall as the taller of the 24 pixel tile and its title. Any space kept for the
    // absent detail line would make it exceed this.
    EXPECT_DOUBLE_EQ(plain->height(), std::max(24.0, plainTitle->height()));

    auto* detailLine = withDetail->findChild<QQuickItem*>(QStringLiteral("entry-detail-line"));
    ASSERT_TRUE(detailLine);
    EXPECT_TRUE(detailLine->isVisible());
    EXPECT_EQ(detailLine->property("text").toString(), QStringLiteral("自有服务器"));
    auto* detailTitle = withDetail->findChild<QQuickItem*>(QStringLiteral("vask-entry-title"));
    // The detail sits 5 pixels below the bottom edge of the title, wherever the title itself has
    // been placed.
    EXPECT_DOUBLE_EQ(detailLine->y(), detailTitle->y() + detailTitle->height() + 5);

    // A long title wraps; the tile and the trailing symbol stay at the top.
    auto* longText = longTitle->findChild<QQuickItem*>(QStringLiteral("vask-entry-title"));
    EXPECT_GE(longText->property("lineCount").toInt(), 2);
    EXPECT_GT(longTitle->height(), 2 * 15);
    // Two pixels between lines; a single line keeps its natural height.
    const double natural = QFontMetricsF(plainTitle->property("font").value<QFont>()).height();
    EXPECT_DOUBLE_EQ(plainTitle->property("lineHeight").toDouble(), natural);
    // The extra two pixels apply once the title has wrapped. With a natural height of 20, two
    // lines would come to 2 x (20 + 2) = 44; the tolerance of one pixel on the next line leaves
    // room for rounding in the layout.
    EXPECT_DOUBLE_EQ(longText->property("lineHeight").toDouble(), natural + 2);
    EXPECT_NEAR(longText->height(), longText->property("lineCount").toInt() * (natural + 2), 1.0);
    auto* tile = longTitle->findChild<QQuickItem*>(QStringLiteral("vask-entry-tile"));
    auto* trailing = longTitle->findChild<QQuickItem*>(QStringLiteral("vask-entry-trailing"));
    ASSERT_TRUE(tile && trailing);
    // The position is converted to the row's coordinates, since y alone is relative to the direct
    // parent, which need not be the row.
    EXPECT_DOUBLE_EQ(tile->mapToItem(longTitle, QPointF()).y(), 0);
    EXPECT_DOUBLE_EQ(trailing->mapToItem(longTitle, QPointF()).y(), 0);
    EXPECT_DOUBLE_EQ(trailing->width(), 20);
    EXPECT_DOUBLE_EQ(tile->width(), 24);
    EXPECT_DOUBLE_EQ(tile->property("radius").toDouble(), 5);

    // Without a trailing symbol the text reaches the trailing edge.
    auto* wideText = noTrailing->findChild<QQuickItem*>(QStringLiteral("vask-entry-title"));
    // Maps the right end of the text into the row. It must meet the row's edge exactly, so no
    // column stays reserved for a symbol that is not there.
    EXPECT_DOUBLE_EQ(wideText->mapToItem(noTrailing, QPointF(wideText->width(), 0)).x(), noTrailing->width());
    // With a symbol, the text has to stop short of the 20 pixels the symbol occupies; the strict
    // comparison also demands some gap between them.
    EXPECT_LT(longText->mapToItem(longTitle, QPointF(longText->width(), 0)).x(), longTitle->width() - 20);

    auto* divider = scene.item(QStringLiteral("divider"));
    ASSERT_TRUE(divider && !divider->childItems().isEmpty());
    // The line is inset by 56, which is the 24 pixel tile plus 32.
    EXPECT_DOUBLE_EQ(divider->childItems().first()->x(), 56);
    EXPECT_DOUBLE_EQ(divider->height(), 1);
}

TEST_F(KitScene, EntryTileAndTrailingSymbolGrowWithTheTextSize) {
    // Set before the scene is created, so the sizes below are those of a scene that loads at the
    // larger scale. TearDown restores scale 1.
    Appearance::shared().setTextScale(1.5);
    Scene scene(QStringLiteral("Entries"));
    auto* row = scene.item(QStringLiteral("entry-detail"));
    ASSERT_TRUE(row);
    auto* tile = row->findChild<QQuickItem*>(QStringLiteral("vask-entry-tile"));
    auto* glyph = row->findChild<QQuickItem*>(QStringLiteral("vask-entry-glyph"));
    auto* trailing = row->findChild<QQuickItem*>(QStringLiteral("vask-entry-trailing"));
    auto* title = row->findChild<QQuickItem*>(QStringLiteral("vask-entry-title"));
    ASSERT_TRUE(tile && glyph && trailing && title);
    // 24 x 1.5 = 36 for the tile, and likewise 20 x 1.5 = 30 for the trailing symbol further down.
    EXPECT_DOUBLE_EQ(tile->width(), 36);
    EXPECT_DOUBLE_EQ(glyph->width(), 30);
    // Compares the ratio, so the corner has to grow with the tile: 5 of 24 becomes 7.5 of 36 and
    // the shape stays the same.
    EXPECT_DOUBLE_EQ(tile->property("radius").toDouble() / tile->width(), 5.0 / 24.0);
    EXPECT_DOUBLE_EQ(trailing->width(), 30);
    EXPECT_EQ(title->property("font").value<QFont>().pixelSize(), 23);
    // Only the tile's share of the inset scales: 36 + 32 = 68, against 24 + 32 = 56 at scale 1.
    // The divider thereby stays in line with the text beside the tile.
    EXPECT_DOUBLE_EQ(scene.item(QStringLiteral("divider"))->childItems().first()->x(), 68);
}

TEST_F(KitScene, ColumnsSectionsAndBars) {
    Scene scene(QStringLiteral("Layout"), QSize(420, 900));
    auto* columns = scene.item(QStringLiteral("columns"));
    ASSERT_TRUE(columns);
    EXPECT_DOUBLE_EQ(columns->height(), 152);
    const struct {
        const char* name;
        // Top edge expected for the child. The steps differ, 56 and then 76, and the column's
        // height of 152 leaves 20 below the top of the last child.
        double y;
    } children[] = {{"c0", 0}, {"c1", 56}, {"c2", 132}};
    for (const auto& child : children) {
        auto* item = scene.item(QString::fromLatin1(child.name));
        ASSERT_TRUE(item);
        EXPECT_DOUBLE_EQ(item->y(), child.y) << child.name;
        EXPECT_DOUBLE_EQ(item->width(), 300) << child.name;
    }
    // Without a width of its own: 382 wide; the wrapped text sets its own
    // height; a hidden child takes no room.
    auto* unsized = scene.item(QStringLiteral("columns-unsized"));
    auto* text = scene.item(QStringLiteral("columns-text"));
    ASSERT_TRUE(unsized && text);
    // The window is 420 wide, so 382 is the column's own default and not taken from the window. It
    // equals the widest page column in the form test below.
    EXPECT_DOUBLE_EQ(unsized->width(), 382);
    EXPECT_DOUBLE_EQ(text->width(), 382);
    EXPECT_GE(text->property("lineCount").toInt(), 2);
    EXPECT_DOUBLE_EQ(unsized->height(), text->height() + 16 + 10);

    // A section without header and footer shows its card alone, padded by
    // cardPadding all round.
    auto* bare = scene.item(QStringLiteral("section-bare"));
    ASSERT_TRUE(bare);
    // The header and footer items exist even when unused, so the check is for visibility, not for
    // a null result.
    EXPECT_FALSE(bare->findChild<QQuickItem*>(QStringLiteral("vask-section-header"))->isVisible());
    EXPECT_FALSE(bare->findChild<QQuickItem*>(QStringLiteral("vask-section-footer"))->isVisible());
    auto* card = bare->findChild<QQuickItem*>(QStringLiteral("vask-section-card"));
    auto* row = scene.item(QStringLiteral("section-row"));
    ASSERT_TRUE(card && row);
    // At 0 the card begins at the top of the section, so the hidden header leaves no gap behind.
    EXPECT_DOUBLE_EQ(card->y(), 0);
    EXPECT_DOUBLE_EQ(row->mapToItem(card, QPointF()).y(), 20);
    EXPECT_DOUBLE_EQ(row->mapToItem(card, QPointF()).x(), 20);
    // 40 is the padding of 20 above the row plus 20 below it.
    EXPECT_DOUBLE_EQ(card->height(), row->height() + 40);
    EXPECT_DOUBLE_EQ(card->property("radius").toDouble(), 20);
    auto* full = scene.item(QStringLiteral("section-full"));
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->findChild<QQuickItem*>(QStringLiteral("vask-section-header"))->isVisible());
    EXPECT_TRUE(full->findChild<QQuickItem*>(QStringLiteral("vask-section-footer"))->isVisible());

    // The bar row has a refresh button only when it is given refresh.
    auto* plainBar = scene.item(QStringLiteral("bar-plain"));
    auto* refreshBar = scene.item(QStringLiteral("bar-refresh"));
    ASSERT_TRUE(plainBar && refreshBar);
    // Both bars contain a button with this objectName. Searching inside each bar keeps them apart,
    // where a search of the whole scene would return just one of them.
    EXPECT_FALSE(plainBar->findChild<QQuickItem*>(QStringLiteral("plans-refresh"))->isVisible());
    auto* refresh = refreshBar->findChild<QQuickItem*>(QStringLiteral("plans-refresh"));
    EXPECT_TRUE(refresh->isVisible());
    EXPECT_EQ(refresh->property("label").toString(), QStringLiteral("刷新套餐"));
    EXPECT_GE(plainBar->height(), 44);
}

TEST_F(KitScene, FormsSetTheirSectionsInTheCentredPageColumn) {
    const struct {
        int windowWidth;
        double columnX;
        double columnWidth;
    } cases[] = {{1000, (1000 - 430) / 2.0 + 24, 382}, {430, 24, 382}, {360, 24, 312}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowWidth);
        Scene scene(QStringLiteral("Form"), QSize(c.windowWidth, 600));
        auto* column = scene.item(QStringLiteral("vask-page-column"));
        auto* first = scene.item(QStringLiteral("form-first"));
        auto* second = scene.item(QStringLiteral("form-second"));
        ASSERT_TRUE(column && first && second);
        EXPECT_DOUBLE_EQ(column->mapToScene(QPointF()).x(), c.columnX);
        EXPECT_DOUBLE_EQ(column->width(), c.columnWidth);
        EXPECT_DOUBLE_EQ(column->mapToScene(QPointF()).y(), 12);
        EXPECT_DOUBLE_EQ(first->width(), c.columnWidth);
        // Sections follow each other with 8 pixels between them, measured from the real height of
        // the first.
        EXPECT_DOUBLE_EQ(second->y(), first->y() + first->height() + 8);
    }
}

TEST_F(KitScene, ALanguageChangeRedrawsEveryText) {
    Scene scene(QStringLiteral("Texts"));
    auto* back = scene.item(QStringLiteral("back-text"));
    auto* remaining = scene.item(QStringLiteral("remaining-text"));
    auto* formatted = scene.item(QStringLiteral("format-text"));
    ASSERT_TRUE(back && remaining && formatted);
    EXPECT_EQ(back->property("text").toString(), QStringLiteral("返回"));
    // One day, one hour, one minute and one second, so each part of the format holds a value other
    // than zero.
    EXPECT_EQ(remaining->property("text").toString(), QStringLiteral("1 天 01:01:01"));
    EXPECT_EQ(formatted->property("text").toString(), QStringLiteral("3 天"));

    testing::preferLanguage("de");
    // The order matters: the preference has to be changed first, because retranslate makes the
    // open scene evaluate its texts again. The same three items are then read once more, without
    // reloading the scene.
    retranslate(*scene.view().engine());
    scene.settle();
    EXPECT_EQ(back->property("text").toString(), QStringLiteral("Zurück"));
    EXPECT_EQ(remaining->property("text").toString(), QStringLiteral("1 T. 01:01:01"));
    EXPECT_EQ(formatted->property("text").toString(), QStringLiteral("3 Tage"));
}

}  // namespace
}  // namespace orvinta::ui
