import QtQuick
import QtQuick.Templates as T
import Orvinta.Kit

// A plain button whose face is a round bar icon; the 44 square is its hit area.
T.AbstractButton {
    id: control

    property string symbol
    property string label

    implicitWidth: 44
    implicitHeight: 44
    padding: 0
    opacity: down ? 0.65 : 1
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    // The templates buttons take no press from assistive technology by
    // themselves: it acts as a click does.
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: MacBarIcon {
        name: control.symbol
        color: control.enabled ? VaskTheme.primary : VaskTheme.tertiary
    }
    background: Item {}
}
