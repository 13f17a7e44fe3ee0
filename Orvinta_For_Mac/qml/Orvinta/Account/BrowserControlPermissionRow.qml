import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The switch that lets the browser extension control the application; it
// reads and writes "browser-control-approved-v1" in the app model's store.
Item {
    id: row

    required property var account

    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 40
    implicitWidth: layout.implicitWidth + 40

    // What the browser prompt stored meanwhile shows when the row appears.
    Component.onCompleted: account.reloadPermission()

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        VaskText {
            Layout.fillWidth: true
            text: qsTr("允许浏览器控制")
            font: VaskFont.body
        }

        Switch {
            id: toggle
            objectName: "browser-control-permission"
            checked: row.account.browserControlApproved
            Accessible.role: Accessible.CheckBox
            Accessible.name: qsTr("允许浏览器控制")
            onToggled: row.account.browserControlApproved = checked
        }
    }
}
