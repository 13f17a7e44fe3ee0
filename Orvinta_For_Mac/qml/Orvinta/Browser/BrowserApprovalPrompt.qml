import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The modal question of a browser's first "openApp": may the official
// extension control the application? Answers through `control.answer`.
Popup {
    id: prompt

    // The window's browser-control adapter (prompting, answer).
    property var control: null

    objectName: "browser-approval-prompt"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(320, parent ? parent.width - 40 : 320)
    modal: true
    focus: true
    visible: control !== null && control.prompting
    padding: 20
    closePolicy: Popup.CloseOnEscape
    // Escape counts as "取消".
    onClosed: if (control && control.prompting) control.answer(false)

    background: Rectangle {
        radius: 14
        color: VaskTheme.cardBackground
        border.color: VaskTheme.separator
    }

    contentItem: ColumnLayout {
        spacing: 12

        Text {
            objectName: "browser-approval-title"
            Layout.fillWidth: true
            text: qsTr("允许浏览器控制 Orvinta？")
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: VaskFont.headline
            color: VaskTheme.primary
        }

        Text {
            objectName: "browser-approval-message"
            Layout.fillWidth: true
            text: qsTr("允许官方扩展查看 VPN 状态、选择地区、连接和断开。扩展不会读取登录凭据，可在账户页面关闭此权限。")
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font: VaskFont.subheadline
            color: VaskTheme.primary
        }

        VaskPrimaryButton {
            objectName: "browser-approval-allow"
            Layout.fillWidth: true
            fullWidth: true
            text: qsTr("允许")
            onClicked: prompt.control.answer(true)
        }

        VaskSecondaryButton {
            objectName: "browser-approval-cancel"
            Layout.fillWidth: true
            text: qsTr("取消")
            onClicked: prompt.control.answer(false)
        }
    }
}
