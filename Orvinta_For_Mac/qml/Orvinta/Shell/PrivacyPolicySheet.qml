import QtQuick
import QtQuick.Controls
import Orvinta.Kit

// The policy page as the sign-in screen's sheet, with "完成" in its bar.
// With an accept action the page offers "同意并继续", which closes the sheet
// first and then runs the action.
Popup {
    id: sheet

    property var acceptAction: null

    objectName: "privacy-policy"
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 390
    height: parent ? parent.height : 800
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        color: VaskTheme.pageBackground
    }

    contentItem: PrivacyPolicyView {
        shortcutsEnabled: sheet.visible
        onDismiss: sheet.close()
        confirm: function () { sheet.close() }
        confirmLabel: qsTr("完成")
        confirmIdentifier: "privacy-close"
        acceptAction: typeof sheet.acceptAction === "function" ? function () {
            sheet.close()
            sheet.acceptAction()
        } : null
    }
}
