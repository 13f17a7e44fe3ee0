import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// A confirmation of a destructive step: title, optional message, the
// destructive button and "取消". Escape or a click outside cancels.
Popup {
    id: dialog

    property string title
    property string message
    property string confirmLabel
    property string confirmIdentifier
    property string cancelIdentifier
    signal confirmed()
    signal cancelled()

    property bool answered: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(320, parent ? parent.width - 40 : 320)
    modal: true
    focus: true
    padding: 20
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: answered = false
    onClosed: if (!answered) cancelled()

    function answer(confirm) {
        answered = true
        close()
        if (confirm) confirmed()
        else cancelled()
    }

    background: Rectangle {
        radius: 14
        color: VaskTheme.cardBackground
        border.color: VaskTheme.separator
    }

    contentItem: ColumnLayout {
        spacing: 12

        VaskText {
            Layout.fillWidth: true
            text: dialog.title
            horizontalAlignment: Text.AlignHCenter
            font: VaskFont.headline
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        VaskText {
            Layout.fillWidth: true
            visible: dialog.message.length > 0
            text: dialog.message
            horizontalAlignment: Text.AlignHCenter
            font: VaskFont.subheadline
        }

        Button {
            Accessible.onPressAction: if (enabled) clicked()
            objectName: dialog.confirmIdentifier
            Layout.fillWidth: true
            flat: true
            text: dialog.confirmLabel
            font: VaskFont.bodySemibold
            palette.buttonText: VaskTheme.dark ? "#ff453a" : "#ff3b30"
            onClicked: dialog.answer(true)
        }

        Button {
            Accessible.onPressAction: if (enabled) clicked()
            objectName: dialog.cancelIdentifier
            Layout.fillWidth: true
            flat: true
            text: qsTr("取消")
            font: VaskFont.body
            palette.buttonText: VaskTheme.accent
            onClicked: dialog.answer(false)
        }
    }
}
