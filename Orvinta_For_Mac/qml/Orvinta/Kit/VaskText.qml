import QtQuick
import Orvinta.Kit

// A kit text: plain text (never markup from a server or a user), wrapping,
// with `lineSpacing` extra pixels between its lines.
Text {
    id: text

    property real lineSpacing: VaskFont.lineSpacing

    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font: VaskFont.body
    color: VaskTheme.primary
    lineHeightMode: Text.FixedHeight
    // One line keeps its natural height; more lines get the extra spacing.
    lineHeight: lineCount > 1 ? lineMetrics.height + lineSpacing : lineMetrics.height
    // Assistive technology reads what it shows (a Text is not in the
    // accessibility tree by itself).
    Accessible.role: Accessible.StaticText
    Accessible.name: text.text

    FontMetrics {
        id: lineMetrics
        font: text.font
    }
}
