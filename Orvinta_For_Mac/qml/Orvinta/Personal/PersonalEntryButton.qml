import QtQuick
import QtQuick.Templates as T
import Orvinta.Kit

// A row button labelled as an entry: icon, title, chevron; padded 20 by 16.
T.AbstractButton {
    id: control
    Accessible.onPressAction: if (enabled) clicked()

    property string symbol

    implicitWidth: label.implicitWidth + 40
    implicitHeight: label.implicitHeight + 32
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? (down ? 0.65 : 1) : 0.45
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Item {
        VaskEntryLabel {
            id: label
            x: 20
            y: 16
            width: control.width - 40
            title: control.text
            trailingSymbol: "chevron.right"
            textGap: 5
            VaskIcon {
                name: control.symbol
                color: VaskTheme.accent
            }
        }
    }
    background: Item {}
}
