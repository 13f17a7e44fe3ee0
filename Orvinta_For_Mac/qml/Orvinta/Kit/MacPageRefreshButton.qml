import QtQuick
import Orvinta.Kit

// The refresh control of a detail bar; runs `handler` when pressed (the
// button's own `action` property is Qt's Action).
MacBarButton {
    id: control

    property string identifier
    property var handler: null

    objectName: identifier
    symbol: "arrow.clockwise"
    onClicked: if (typeof handler === "function") handler()
}
