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
                // Placed by hand: the buttons that appear once a code was
                // sent push the others down at once.
                Item {
                    Layout.fillWidth: true
                    implicitHeight: page.sent ? change.y + change.height : send.height

                    VaskPrimaryButton {
                        id: send
                        objectName: "security-send-email-code"
                        width: parent.width
                        minimumHeight: 44
                        text: qsTr("发送验证码")
                        enabled: page.hub.model.busy === false && page.account.canRequestEmailCode(current.text, email.text)
                        onClicked: page.account.requestEmailCode(email.text, current.text)
                    }
                    VaskPrimaryButton {
                        id: save
                        objectName: "security-save-email"
                        visible: page.sent
                        y: send.height + 12
                        width: parent.width
                        minimumHeight: 44
                        text: qsTr("确认修改邮箱")
                        enabled: page.hub.model.busy === false && page.account.canConfirmEmailChange(current.text, code.text)
                        onClicked: page.account.confirmEmailChange(email.text, code.text, current.text)
                    }
                    VaskTextButton {
                        id: change
                        visible: page.sent
                        y: save.y + save.height + 12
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
}
