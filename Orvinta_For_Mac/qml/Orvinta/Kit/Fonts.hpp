#pragma once

#include <QFont>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <string_view>

namespace orvinta::ui {

// The text style a size scales with. The desktop has one text-scaling
// factor, so every style scales by it; the style is kept for the record.
enum class TextStyle { largeTitle, title2, title3, headline, body, subheadline, footnote };

enum class FontDesign { standard, rounded, monospaced };

struct FontSpec {
    double size;  // nominal size of the role
    TextStyle textStyle;
    QFont::Weight weight = QFont::Normal;
    FontDesign design = FontDesign::standard;
};

namespace fonts {

inline constexpr FontSpec largeDisplay{34, TextStyle::largeTitle, QFont::Bold, FontDesign::rounded};
inline constexpr FontSpec display{28, TextStyle::title2, QFont::Bold, FontDesign::rounded};
inline constexpr FontSpec title2{22, TextStyle::title2, QFont::DemiBold};
inline constexpr FontSpec title3{20, TextStyle::title3};
inline constexpr FontSpec title3Semibold{20, TextStyle::title3, QFont::DemiBold};
inline constexpr FontSpec headline{17, TextStyle::headline, QFont::DemiBold};
inline constexpr FontSpec body{17, TextStyle::body};
inline constexpr FontSpec bodySemibold{17, TextStyle::body, QFont::DemiBold};
inline constexpr FontSpec subheadline{15, TextStyle::subheadline};
inline constexpr FontSpec subheadlineMedium{15, TextStyle::subheadline, QFont::Medium};
inline constexpr FontSpec subheadlineSemibold{15, TextStyle::subheadline, QFont::DemiBold};
inline constexpr FontSpec navigationTitle{15, TextStyle::subheadline, QFont::DemiBold};
inline constexpr FontSpec footnote{13, TextStyle::footnote};
inline constexpr FontSpec note{13, TextStyle::footnote};

// The families tried in order for a design: a face for Latin text, the CJK
// family, colour emoji for region flags.
QStringList families(FontDesign design);

// Pixel size drawn for a nominal size: 2 smaller on the desktop but never
// below 12, times the text scale, rounded to whole pixels (at least 1).
int drawnPixelSize(double size, double textScale);

QFont font(const FontSpec& spec, double textScale);

// The same font with digits of one width (countdowns, codes).
QFont withMonospacedDigits(QFont font);

}  // namespace fonts

// The font presets for QML (singleton VaskFont), at the desktop's text scale.
class VaskFontPresets : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VaskFont)
    QML_SINGLETON
    Q_PROPERTY(QFont largeDisplay READ largeDisplay NOTIFY changed)
    Q_PROPERTY(QFont display READ display NOTIFY changed)
    Q_PROPERTY(QFont title2 READ title2 NOTIFY changed)
    Q_PROPERTY(QFont title3 READ title3 NOTIFY changed)
    Q_PROPERTY(QFont title3Semibold READ title3Semibold NOTIFY changed)
    Q_PROPERTY(QFont headline READ headline NOTIFY changed)
    Q_PROPERTY(QFont body READ body NOTIFY changed)
    Q_PROPERTY(QFont bodySemibold READ bodySemibold NOTIFY changed)
    Q_PROPERTY(QFont subheadline READ subheadline NOTIFY changed)
    Q_PROPERTY(QFont subheadlineMedium READ subheadlineMedium NOTIFY changed)
    Q_PROPERTY(QFont subheadlineSemibold READ subheadlineSemibold NOTIFY changed)
    Q_PROPERTY(QFont navigationTitle READ navigationTitle NOTIFY changed)
    Q_PROPERTY(QFont footnote READ footnote NOTIFY changed)
    Q_PROPERTY(QFont note READ note NOTIFY changed)
    // Variants used by screens.
    Q_PROPERTY(QFont footnoteSemibold READ footnoteSemibold NOTIFY changed)
    Q_PROPERTY(QFont footnoteMonospaced READ footnoteMonospaced NOTIFY changed)
    Q_PROPERTY(QFont title3MonospacedSemibold READ title3MonospacedSemibold NOTIFY changed)
    // Extra spacing between the lines of multi-line text, in pixels.
    Q_PROPERTY(double lineSpacing READ lineSpacing CONSTANT)

public:
    explicit VaskFontPresets(QObject* parent = nullptr);

    QFont largeDisplay() const { return make(fonts::largeDisplay); }
    QFont display() const { return make(fonts::display); }
    QFont title2() const { return make(fonts::title2); }
    QFont title3() const { return make(fonts::title3); }
    QFont title3Semibold() const { return make(fonts::title3Semibold); }
    QFont headline() const { return make(fonts::headline); }
    QFont body() const { return make(fonts::body); }
    QFont bodySemibold() const { return make(fonts::bodySemibold); }
    QFont subheadline() const { return make(fonts::subheadline); }
    QFont subheadlineMedium() const { return make(fonts::subheadlineMedium); }
    QFont subheadlineSemibold() const { return make(fonts::subheadlineSemibold); }
    QFont navigationTitle() const { return make(fonts::navigationTitle); }
    QFont footnote() const { return make(fonts::footnote); }
    QFont note() const { return make(fonts::note); }
    QFont footnoteSemibold() const;
    QFont footnoteMonospaced() const;
    QFont title3MonospacedSemibold() const;
    double lineSpacing() const { return 2; }

    // A copy with another weight (Font.DemiBold ...) or design ("rounded",
    // "monospaced", "default"); the size stays.
    Q_INVOKABLE QFont withWeight(const QFont& font, int weight) const;
    Q_INVOKABLE QFont withDesign(const QFont& font, const QString& design) const;
    Q_INVOKABLE QFont withMonospacedDigits(const QFont& font) const;

signals:
    void changed();

private:
    QFont make(const FontSpec& spec) const;
};

}  // namespace orvinta::ui
