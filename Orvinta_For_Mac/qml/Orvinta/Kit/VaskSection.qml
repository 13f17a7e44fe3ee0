import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// Rows on a card, with an optional header above and footer below.
ColumnLayout {
    id: section

    property string header
    property string footer
    property real cardPadding: 20
    // Negative: the same as cardPadding.
    property real cardVerticalPadding: -1
    property real rowSpacing: 12
    default property alias content: rows.data

    readonly property real verticalPadding: cardVerticalPadding >= 0 ? cardVerticalPadding : cardPadding

    spacing: 8
    Layout.fillWidth: true

    VaskText {
        objectName: "vask-section-header"
        visible: section.header.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        text: section.header
        textFormat: Text.PlainText
        font: VaskFont.headline
        color: VaskTheme.primary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    VaskCard {
        objectName: "vask-section-card"
        padding: 0
        Layout.fillWidth: true

        ColumnLayout {
            id: rows
            Layout.fillWidth: true
            Layout.leftMargin: section.cardPadding
            Layout.rightMargin: section.cardPadding
            Layout.topMargin: section.verticalPadding
            Layout.bottomMargin: section.verticalPadding
            spacing: section.rowSpacing
        }
    }

    VaskText {
        objectName: "vask-section-footer"
        visible: section.footer.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        text: section.footer
        textFormat: Text.PlainText
        font: VaskFont.note
        color: VaskTheme.secondary
        wrapMode: Text.Wrap
    }
}
