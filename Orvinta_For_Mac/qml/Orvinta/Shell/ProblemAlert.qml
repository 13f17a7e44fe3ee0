import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The one alert of the window: "操作未完成" with the model's failure text.
Popup {
    id: alert

    property string message: ""
    property bool shown: false
    signal acknowledged()

    objectName: "operation-alert"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(300, parent ? parent.width - 40 : 300)
    modal: true
    focus: true
    visible: shown
    padding: 20
    closePolicy: Popup.CloseOnEscape
    // Dismissed by the window (Escape): the failure counts as acknowledged.
    onClosed: if (shown) acknowledged()

    background: Rectangle {
        radius: 14
        color: VaskTheme.cardBackground
        border.color: VaskTheme.separator
    }

    contentItem: ColumnLayout {
        spacing: 12

        Text {
            objectName: "operation-alert-title"
            Layout.fillWidth: true
            text: qsTr("操作未完成")
            Accessible.role: Accessible.Heading
            Accessible.name: text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: VaskFont.headline
            color: VaskTheme.primary
        }

        Text {
            objectName: "operation-alert-message"
            Layout.fillWidth: true
            text: alert.message
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: VaskFont.subheadline
            color: VaskTheme.primary
        }

        VaskPrimaryButton {
            objectName: "operation-alert-ok"
            Layout.fillWidth: true
            fullWidth: true
            text: qsTr("知道了")
            onClicked: alert.acknowledged()
        }
    }
}
