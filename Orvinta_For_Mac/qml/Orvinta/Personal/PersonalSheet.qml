import QtQuick
import QtQuick.Controls
import Orvinta.Kit

// A sheet over the window: 360 to 430 wide (390 ideal), 600 to 700 high,
// centred. Escape closes it like its own close control.
Popup {
    id: sheet

    default property alias content: body.data

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.max(360, Math.min(390, parent ? parent.width - 40 : 390, 430))
    height: Math.max(600, Math.min(700, parent ? parent.height - 40 : 700))
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        radius: 14
        color: VaskTheme.pageBackground
        border.color: VaskTheme.separator
    }

    // The sheet's item in the scene carries its name and leads back to it.
    contentItem: Item {
        id: body
        readonly property var sheet: sheet
        objectName: sheet.objectName
        clip: true
    }
}
