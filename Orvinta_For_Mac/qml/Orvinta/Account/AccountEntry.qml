import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// An entry row of the account pages: icon, title, optional detail and the
// trailing chevron, padded 20 across and 16 down.
T.AbstractButton {
    id: entry
    Accessible.onPressAction: if (enabled) clicked()

    property string title
    property string detail
    property string symbol
    property string trailingSymbol: "chevron.right"
    property color tint: VaskTheme.accent

    Layout.fillWidth: true
    leftPadding: 20
    rightPadding: 20
    topPadding: 16
    bottomPadding: 16
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    opacity: down ? 0.65 : 1
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: detail

    contentItem: VaskEntryLabel {
        title: entry.title
        detail: entry.detail
        trailingSymbol: entry.trailingSymbol
        textGap: 5

        VaskIcon {
            anchors.fill: parent
            name: entry.symbol
            size: 20 * VaskTheme.textScale
            color: entry.tint
        }
    }

    background: Rectangle {
        color: entry.hovered ? Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, 0.04)
                             : "transparent"
        radius: 20
    }
}
