import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The tunnel service's setup: inspected when the window's content appears and
// whenever the application becomes active; the sheet is up while the setup
// asks for the user's action.
Popup {
    id: sheet

    property var setup: null

    objectName: "network-extension-setup"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 350
    modal: true
    focus: true
    padding: 24
    visible: setup !== null && setup.promptPresented
    closePolicy: Popup.CloseOnEscape
    onClosed: if (setup !== null && setup.promptPresented) setup.dismiss()

    Component.onCompleted: if (setup !== null) setup.inspect()

    Connections {
        target: shell
        function onSceneActivated() {
            if (sheet.setup !== null)
                sheet.setup.inspect()
        }
    }

    background: Rectangle {
        radius: 14
        color: VaskTheme.cardBackground
        border.color: VaskTheme.separator
    }

    contentItem: ColumnLayout {
        spacing: 16

        Text {
            objectName: "network-extension-title"
            Layout.fillWidth: true
            text: sheet.setup ? sheet.setup.title : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: VaskFont.subheadlineSemibold
            color: VaskTheme.primary
        }

        Text {
            objectName: "network-extension-explanation"
            Layout.fillWidth: true
            text: sheet.setup ? sheet.setup.explanation : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: VaskFont.body
            color: VaskTheme.primary
        }

        TextEdit {
            objectName: "network-extension-guidance"
            Layout.fillWidth: true
            visible: text.length > 0
            text: sheet.setup ? sheet.setup.guidance : ""
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            font: VaskFont.body
            color: VaskTheme.secondary
        }

        Text {
            objectName: "network-extension-submitted"
            Layout.fillWidth: true
            visible: sheet.setup !== null && sheet.setup.requestSubmitted
            text: qsTr("已提交启用请求。系统可能会请求管理员授权，完成后这里会显示结果。")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: VaskFont.footnote
            color: VaskTheme.secondary
        }

        VaskPrimaryButton {
            objectName: "network-extension-settings"
            visible: sheet.setup !== null && sheet.setup.offersActions
            minimumHeight: 44
            text: qsTr("启用服务")
            onClicked: sheet.setup.openSystemSettings()
        }

        VaskSecondaryButton {
            objectName: "network-extension-recheck"
            visible: sheet.setup !== null && sheet.setup.offersActions
            text: qsTr("重新检查")
            onClicked: sheet.setup.inspect()
        }

        VaskTextButton {
            objectName: "network-extension-later"
            text: qsTr("稍后")
            onClicked: sheet.setup.dismiss()
        }
    }
}
