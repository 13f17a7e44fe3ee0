import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// One row of the connect screen's choice card: an entry label padded 20 at
// the sides and 10 above and below; a button unless `interactive` is false.
T.Button {
    id: row
    Accessible.onPressAction: if (enabled && interactive) clicked()

    property string iconName
    property bool regionSymbol: false
    property string flag
    property string title
    property string detail
    property string trailingSymbol
    property string detailIdentifier
    property bool interactive: true

    Layout.fillWidth: true
    implicitWidth: label.implicitWidth + 40
    implicitHeight: label.implicitHeight + 20
    focusPolicy: interactive ? Qt.StrongFocus : Qt.NoFocus
    hoverEnabled: interactive
    Accessible.role: interactive ? Accessible.Button : Accessible.StaticText
    Accessible.name: title
    Accessible.description: detail

    background: Rectangle {
        color: row.interactive && row.down ? Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, 0.05)
                                           : "transparent"
    }

    contentItem: Item {
        VaskEntryLabel {
            id: label
            x: 20
            y: 10
            width: row.width - 40
            opacity: row.enabled ? 1 : 0.5
            title: row.title
            detail: row.detail
            trailingSymbol: row.trailingSymbol
            detailIdentifier: row.detailIdentifier
            textGap: 3

            Item {
                anchors.fill: parent

                RegionSymbol {
                    anchors.centerIn: parent
                    visible: row.regionSymbol
                    flag: row.flag
                }

                VaskIcon {
                    anchors.centerIn: parent
                    visible: !row.regionSymbol
                    name: row.iconName
                    color: VaskTheme.secondary
                }
            }
        }
    }
}
