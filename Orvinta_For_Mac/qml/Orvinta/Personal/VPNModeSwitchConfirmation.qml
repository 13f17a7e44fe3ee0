import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The question before the running VPN is stopped for another one, as the mode
// coordinator asks it. Only an active instance presents it; the answer
// carries the question's id, so an answer to a dropped question is ignored.
Popup {
    id: alert

    required property var servers
    property bool isActive: true
    // The question the alert shows, kept while it closes.
    readonly property string questionID: servers ? servers.confirmationID : ""

    objectName: "vpn-mode-switch"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(300, parent ? parent.width - 40 : 300)
    modal: true
    focus: true
    padding: 20
    visible: isActive && servers !== null && servers.confirming
    // Only the coordinator takes the question away.
    closePolicy: Popup.NoAutoClose

    background: Rectangle {
        radius: 14
        color: VaskTheme.cardBackground
        border.color: VaskTheme.separator
    }

    contentItem: ColumnLayout {
        objectName: alert.objectName
        spacing: 12

        VaskText {
            Layout.fillWidth: true
            text: qsTr("切换 VPN 连接？")
            font: VaskFont.headline
            horizontalAlignment: Text.AlignHCenter
        }
        VaskText {
            objectName: "vpn-mode-switch-message"
            Layout.fillWidth: true
            text: alert.servers ? alert.servers.confirmationMessage : ""
            font: VaskFont.subheadline
            horizontalAlignment: Text.AlignHCenter
        }
        VaskPrimaryButton {
            objectName: "vpn-mode-switch-confirm"
            Layout.fillWidth: true
            fullWidth: true
            text: qsTr("切换连接")
            onClicked: alert.servers.confirmSwitch(alert.questionID)
        }
        VaskSecondaryButton {
            objectName: "vpn-mode-switch-cancel"
            Layout.fillWidth: true
            text: qsTr("取消")
            onClicked: alert.servers.cancelSwitch(alert.questionID)
        }
    }
}
