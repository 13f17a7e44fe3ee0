import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// Stands where the personal servers page goes until it is part of the window:
// a page over the screen that opened it, closed by its back control.
Rectangle {
    id: page

    signal close()

    objectName: "placeholder-personal"
    color: VaskTheme.pageBackground
    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("自有服务器")

    VaskTextButton {
        objectName: "mac-detail-back"
        x: 8
        y: 10
        text: qsTr("返回")
        onClicked: page.close()
    }

    Text {
        anchors.centerIn: parent
        text: qsTr("自有服务器")
        textFormat: Text.PlainText
        font: VaskFont.title2
        color: VaskTheme.primary
    }
}
