import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// The header bar of a tab page: title and an optional refresh button.
Rectangle {
    id: barRow

    property string title
    property var refresh: null

    color: VaskTheme.pageBackground
    implicitHeight: Math.max(44, row.implicitHeight)
    implicitWidth: row.implicitWidth + 48
    Layout.fillWidth: true

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 24
        anchors.rightMargin: 24

        Text {
            objectName: "vask-bar-title"
            text: barRow.title
            textFormat: Text.PlainText
            font: VaskFont.title2
            color: VaskTheme.primary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Item { Layout.fillWidth: true }

        VaskIconButton {
            objectName: "plans-refresh"
            visible: typeof barRow.refresh === "function"
            symbol: "arrow.clockwise"
            label: qsTr("刷新套餐")
            color: VaskTheme.primary
            onClicked: if (typeof barRow.refresh === "function") barRow.refresh()
        }
    }
}
