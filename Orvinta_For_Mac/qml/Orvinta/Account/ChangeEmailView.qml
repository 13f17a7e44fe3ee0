import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// "修改邮箱": the new address and the current password ask for a code sent to
// the new address; the code confirms the move, which signs out.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account
    property bool sent: false

    objectName: "change-email-page"
    title: qsTr("修改邮箱")
    onDismiss: hub.stack.pop()

    function clearSecrets() {
        current.clear()
        code.clear()
    }

    onVisibleChanged: if (!visible) clearSecrets()
    Component.onDestruction: clearSecrets()

    Connections {
        target: page.account

        function onEmailCodeSent() {
            page.sent = true
            code.clear()
        }
    }

    VaskForm {
        anchors.fill: parent
        sectionSpacing: 16

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 16
            enabled: !page.hub.model.busy

            VaskSection {
                footer: !page.sent ? qsTr("邮箱修改后需重新登录。")
                      : page.account.developmentMailbox ? qsTr("请查看本地开发邮箱，验证码15分钟内有效。")
                      : qsTr("请查看新邮箱，验证码15分钟内有效。")

                VaskTextField {
                    id: email
                    objectName: "security-new-email"
                    Layout.fillWidth: true
                    enabled: !page.sent
                    placeholderText: qsTr("新邮箱")
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    Accessible.name: placeholderText
                }
                VaskTextField {
                    id: current
                    objectName: "security-current-password"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("当前密码")
                    Accessible.name: placeholderText
                }
                VaskTextField {
                    id: code
                    objectName: "security-email-code"
                    Layout.fillWidth: true
                    visible: page.sent
                    placeholderText: qsTr("验证码")
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    Accessible.name: placeholderText
                }
            }

            VaskSection {
                VaskPrimaryButton {
                    objectName: "security-send-email-code"
                    Layout.fillWidth: true
                    fullWidth: true
                    minimumHeight: 44
                    text: qsTr("发送验证码")
                    enabled: page.hub.model.busy === false && page.account.canRequestEmailCode(current.text, email.text)
                    onClicked: page.account.requestEmailCode(email.text, current.text)
                }
                VaskPrimaryButton {
                    objectName: "security-save-email"
                    visible: page.sent
                    Layout.fillWidth: true
                    fullWidth: true
                    minimumHeight: 44
                    text: qsTr("确认修改邮箱")
                    enabled: page.hub.model.busy === false && page.account.canConfirmEmailChange(current.text, code.text)
                    onClicked: page.account.confirmEmailChange(email.text, code.text, current.text)
                }
                VaskTextButton {
                    visible: page.sent
                    text: qsTr("更换邮箱")
                    onClicked: {
                        page.sent = false
                        code.clear()
                    }
                }
            }
        }
    }
}
