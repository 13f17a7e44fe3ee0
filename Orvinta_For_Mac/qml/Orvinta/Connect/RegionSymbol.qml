import QtQuick
import Orvinta.Kit

// A region's flag, or a globe when it has none, in a width x width square.
Item {
    id: symbol

    property string flag
    property real size: 20 * VaskTheme.textScale

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.ignored: true

    Text {
        anchors.fill: parent
        visible: symbol.flag.length > 0
        text: symbol.flag
        textFormat: Text.PlainText
        font.pixelSize: symbol.size
        fontSizeMode: Text.Fit
        minimumPixelSize: symbol.size / 2
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        maximumLineCount: 1
    }

    VaskIcon {
        anchors.centerIn: parent
        visible: symbol.flag.length === 0
        name: "globe.asia.australia"
        size: symbol.size
        color: VaskTheme.secondary
    }
}
