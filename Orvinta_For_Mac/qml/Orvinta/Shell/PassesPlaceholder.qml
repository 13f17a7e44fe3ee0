import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// Stands where the passes screen goes until it is part of the window.
Item {
    id: page

    property var model: null

    objectName: "placeholder-passes"
    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("套餐")

    Text {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 398)
        text: qsTr("套餐")
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font: VaskFont.title2
        color: VaskTheme.primary
    }
}
