import QtQuick
import QtQuick.Window
import Orvinta.Kit

// A symbol in one colour, fitted into a size x size square.
Image {
    id: icon

    property string name
    property real size: 20 * VaskTheme.textScale
    property color color: VaskTheme.primary

    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name.length > 0 ? Icons.source(name, color) : ""
    sourceSize: Qt.size(Math.ceil(size * Screen.devicePixelRatio), Math.ceil(size * Screen.devicePixelRatio))
    Accessible.ignored: true
}
