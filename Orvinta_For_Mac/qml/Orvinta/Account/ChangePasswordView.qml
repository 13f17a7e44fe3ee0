import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// "修改密码": the current password and the new one twice; a change signs out.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account

    objectName: "change-password-page"
    title: qsTr("修改密码")
    onDismiss: hub.stack.pop()

    function clearFields() {
        current.clear()
        password.clear()
        confirmation.clear()
    }

    // Leaving the page (or the page going away) empties the fields.
    onVisibleChanged: if (!visible) clearFields()
    Component.onDestruction: clearFields()

    VaskForm {
        anchors.fill: parent
        sectionSpacing: 16

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 16
            enabled: !page.hub.model.busy

            VaskSection {
                footer: qsTr("密码修改后需重新登录。")

                VaskTextField {
                    id: current
                    objectName: "security-current-password"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("当前密码")
                    Accessible.name: placeholderText
                }
                VaskTextField {
                    id: password
                    objectName: "security-new-password"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("新密码（至少8位）")
                    Accessible.name: placeholderText
                }
                VaskTextField {
                    id: confirmation
                    objectName: "security-confirm-password"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("确认新密码")
                    Accessible.name: placeholderText
                }
            }

            VaskSection {
                VaskPrimaryButton {
                    objectName: "security-save-password"
                    Layout.fillWidth: true
                    fullWidth: true
                    minimumHeight: 44
                    text: qsTr("确认修改密码")
                    enabled: page.hub.model.busy === false
                             && page.account.canSavePassword(current.text, password.text, confirmation.text)
                    onClicked: page.account.changePassword(current.text, password.text)
                }

                VaskTextButton {
                    objectName: "security-forgot-password"
                    visible: page.hub.passwordResetAvailable
                    enabled: !page.hub.model.busy
                    text: qsTr("忘记密码？")
                    onClicked: page.hub.passwordResetRequested(page.hub.model.signedIn ? page.hub.model.userEmail : "")
                }
            }
        }
    }
}
