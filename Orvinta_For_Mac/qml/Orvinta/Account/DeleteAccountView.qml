import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "删除账户": the account's address and password, then a last confirmation.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account

    objectName: "delete-account-page"
    title: qsTr("删除账户")
    onDismiss: hub.stack.pop()

    VaskForm {
        anchors.fill: parent
        sectionSpacing: 16

        VaskSection {
            VaskText {
                Layout.fillWidth: true
                text: qsTr("删除会永久移除账户邮箱、密码和设备名称，撤销所有设备登录及 VPN 授权，已购套餐将无法继续使用。交易、退款与必要的安全审计记录按适用义务保留。此操作无法撤销。")
            }
        }

        VaskSection {
            VaskTextField {
                id: email
                objectName: "delete-account-email"
                Layout.fillWidth: true
                placeholderText: qsTr("确认账户邮箱")
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                Accessible.name: placeholderText
            }

            VaskTextField {
                id: password
                objectName: "delete-account-password"
                Layout.fillWidth: true
                password: true
                placeholderText: qsTr("当前密码")
                Accessible.name: placeholderText
            }

            T.Button {
                id: submit
                Accessible.onPressAction: if (enabled) clicked()
                objectName: "delete-account-submit"
                Layout.fillWidth: true
                enabled: page.hub.model.busy === false && page.account.canDelete(email.text, password.text)
                implicitHeight: 44
                opacity: down ? 0.65 : (enabled ? 1 : 0.45)
                text: qsTr("永久删除账户")
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: confirm.open()

                contentItem: Text {
                    text: submit.text
                    textFormat: Text.PlainText
                    font: VaskFont.bodySemibold
                    color: page.hub.destructive
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                }
                background: Rectangle {
                    radius: height / 2
                    color: Qt.rgba(1, 0.23, 0.19, 0.08)
                }
            }
        }
    }

    AccountConfirm {
        id: confirm
        title: qsTr("永久删除账户")
        confirmLabel: qsTr("永久删除账户")
        confirmIdentifier: "delete-account-confirm"
        cancelIdentifier: "delete-account-cancel"
        onConfirmed: {
            // The password leaves the field before anything is sent.
            const typed = password.text
            password.clear()
            page.account.deleteAccount(typed, email.text)
        }
    }

    Component.onDestruction: password.clear()
}
