import QtQuick
import QtQuick.Templates as T
import Orvinta.Kit

// A plain button whose face is one symbol.
T.AbstractButton {
    id: control

    property string symbol
    property string label
    property real size: 20 * VaskTheme.textScale
    property color color: VaskTheme.accent

    implicitWidth: Math.max(size, 28)
    implicitHeight: Math.max(size, 28)
    padding: 0
    opacity: down ? 0.65 : 1
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    // The templates buttons take no press from assistive technology by
    // themselves: it acts as a click does.
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: Item {
        VaskIcon {
            anchors.centerIn: parent
            name: control.symbol
            size: control.size
            color: control.enabled ? control.color : VaskTheme.tertiary
        }
    }
    background: Item {}
}
