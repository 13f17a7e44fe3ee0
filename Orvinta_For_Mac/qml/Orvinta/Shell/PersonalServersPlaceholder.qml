import QtQuick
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

    MacDetailNavigation {
        anchors.fill: parent
        title: qsTr("自有服务器")
        onDismiss: page.close()
    }
}
