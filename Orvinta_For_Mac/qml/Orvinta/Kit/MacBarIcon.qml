import QtQuick
import Orvinta.Kit

// A round bar icon: the symbol on a card-coloured circle, in a 44 square.
Item {
    id: barIcon

    property string name
    property color color: VaskTheme.primary

    implicitWidth: 44
    implicitHeight: 44
    Accessible.ignored: true

    Rectangle {
        anchors.centerIn: parent
        width: 36
        height: 36
        radius: 18
        color: VaskTheme.cardBackground
        border.width: 0.5
        border.color: VaskTheme.separator
    }

    VaskIcon {
        anchors.centerIn: parent
        name: barIcon.name
        size: VaskFont.headline.pixelSize
        color: barIcon.color
    }
}
