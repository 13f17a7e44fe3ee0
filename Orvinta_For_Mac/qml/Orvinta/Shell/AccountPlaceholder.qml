import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// Stands where the account tab goes until it is part of the window.
Item {
    id: page

    property var model: null

    objectName: "placeholder-account"
    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("账户")

    Text {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 398)
        text: qsTr("账户")
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font: VaskFont.title2
        color: VaskTheme.primary
    }
}
