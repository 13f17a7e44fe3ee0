import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// The label of entry rows: icon tile, title with an optional detail line,
// optional trailing symbol. Texts are shown as given (already looked up).
Item {
    id: label

    property string title
    property string detail
    property string trailingSymbol
    property string detailIdentifier
    property real textGap: 5
    property real iconWidth: 20 * VaskTheme.textScale
    default property alias icon: tile.content

    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(24, row.implicitHeight)
    Layout.fillWidth: true

    RowLayout {
        id: row
        width: label.width
        spacing: 12

        VaskEntryIcon {
            id: tile
            Layout.alignment: Qt.AlignTop
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: label.textGap

            VaskText {
                objectName: "vask-entry-title"
                Layout.fillWidth: true
                text: label.title
                textFormat: Text.PlainText
                font: VaskFont.body
                color: VaskTheme.primary
                wrapMode: Text.Wrap
            }

            VaskText {
                objectName: label.detail.length > 0 && label.detailIdentifier.length > 0 ? label.detailIdentifier
                                                                                 : "vask-entry-detail"
                Layout.fillWidth: true
                visible: label.detail.length > 0
                text: label.detail
                textFormat: Text.PlainText
                font: VaskFont.subheadline
                color: VaskTheme.secondary
                wrapMode: Text.Wrap
            }
        }

        Item {
            objectName: "vask-entry-trailing"
            visible: label.trailingSymbol.length > 0
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: label.iconWidth
            Layout.preferredHeight: label.iconWidth
            Accessible.ignored: true

            VaskIcon {
                anchors.centerIn: parent
                name: label.trailingSymbol
                size: VaskFont.footnoteSemibold.pixelSize
                color: VaskTheme.tertiary
            }
        }
    }
}
