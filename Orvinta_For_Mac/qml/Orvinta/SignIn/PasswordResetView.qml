import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The password reset as a sheet: ask for a code, set the new password with
// it, see the confirmation. It cannot be dismissed while a request runs.
Popup {
    id: sheet

    required property var model
    required property string initialEmail

    readonly property var form: signInScreens.passwordResetForm(model, initialEmail)

    // The reset succeeded with this address.
    signal passwordReset(string email)

    objectName: "password-reset"
    parent: Overlay.overlay
    width: parent ? Math.min(430, Math.max(360, parent.width)) : 390
    height: parent ? Math.min(700, Math.max(600, parent.height)) : 700
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.max(0, Math.round((parent.height - height) / 2)) : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: form.busy ? Popup.NoAutoClose : Popup.CloseOnEscape

    Component.onCompleted: open()

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.3)
    }

    Connections {
        target: sheet.form
        function onPasswordReset(email) { sheet.passwordReset(email) }
    }

    background: Rectangle {
        color: VaskTheme.pageBackground
    }

    contentItem: MacDetailNavigation {
        title: qsTr("忘记密码")
        backLabel: qsTr("关闭")
        backIdentifier: "password-reset-close"
        backEnabled: !sheet.form.busy
        backAction: function () { sheet.close() }
        shortcutsEnabled: sheet.visible

        VaskForm {
            anchors.fill: parent
            sectionSpacing: 16

            VaskSection {
                visible: !sheet.form.completed
                footer: qsTr("若该邮箱已注册，重置码将发送至对应邮箱，15 分钟内有效。")

                VaskTextField {
                    objectName: "password-reset-email"
                    Layout.fillWidth: true
                    placeholderText: qsTr("邮箱")
                    text: sheet.form.email
                    enabled: !sheet.form.sent && !sheet.form.busy
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    onTextEdited: sheet.form.email = text
                }
                VaskPrimaryButton {
                    objectName: "password-reset-send"
                    visible: !sheet.form.sent
                    fullWidth: true
                    minimumHeight: 44
                    text: qsTr("发送重置码")
                    enabled: sheet.form.canSend
                    onClicked: sheet.form.sendCode()
                }
            }

            VaskSection {
                visible: !sheet.form.completed && sheet.form.sent
                enabled: !sheet.form.busy

                VaskTextField {
                    objectName: "password-reset-code"
                    Layout.fillWidth: true
                    placeholderText: qsTr("重置码")
                    text: sheet.form.code
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onTextEdited: sheet.form.code = text
                }
                VaskTextField {
                    objectName: "password-reset-password"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("新密码（至少 8 位）")
                    text: sheet.form.password
                    onTextEdited: sheet.form.password = text
                }
                VaskTextField {
                    objectName: "password-reset-confirmation"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("确认新密码")
                    text: sheet.form.confirmation
                    onTextEdited: sheet.form.confirmation = text
                }
                VaskPrimaryButton {
                    objectName: "password-reset-submit"
                    fullWidth: true
                    minimumHeight: 44
                    text: qsTr("重置密码")
                    enabled: sheet.form.canReset
                    onClicked: sheet.form.confirmReset()
                }
            }

            VaskSection {
                visible: !sheet.form.completed && sheet.form.sent

                VaskTextButton {
                    objectName: "password-reset-resend"
                    text: qsTr("重新发送重置码")
                    enabled: !sheet.form.busy
                    onClicked: sheet.form.sendCode()
                }
                VaskTextButton {
                    objectName: "password-reset-change-email"
                    text: qsTr("更换邮箱")
                    enabled: !sheet.form.busy
                    onClicked: sheet.form.changeEmail()
                }
            }

            VaskSection {
                visible: sheet.form.completed

                RowLayout {
                    objectName: "password-reset-success"
                    Layout.fillWidth: true
                    spacing: 8

                    VaskIcon {
                        name: "checkmark.circle.fill"
                        color: VaskTheme.accent
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("密码已重置，请使用新密码登录。")
                        color: VaskTheme.accent
                    }
                }
                VaskTextButton {
                    objectName: "password-reset-back"
                    text: qsTr("返回登录")
                    onClicked: sheet.close()
                }
            }
        }
    }

    Rectangle {
        objectName: "password-reset-busy"
        visible: sheet.form.busy
        anchors.centerIn: parent
        width: 64
        height: 64
        radius: 12
        z: 2
        color: Qt.rgba(VaskTheme.cardBackground.r, VaskTheme.cardBackground.g, VaskTheme.cardBackground.b, 0.92)

        BusyIndicator {
            anchors.centerIn: parent
            running: parent.visible
        }
    }

    // "操作未完成" with the failed request's message.
    Popup {
        id: alert

        objectName: "password-reset-alert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(300, parent ? parent.width - 40 : 300)
        modal: true
        focus: true
        visible: sheet.visible && sheet.form.hasError
        padding: 20
        closePolicy: Popup.CloseOnEscape
        onClosed: sheet.form.error = ""

        background: Rectangle {
            radius: 14
            color: VaskTheme.cardBackground
            border.color: VaskTheme.separator
        }

        contentItem: ColumnLayout {
            spacing: 12

            VaskText {
                Layout.fillWidth: true
                text: qsTr("操作未完成")
                horizontalAlignment: Text.AlignHCenter
                font: VaskFont.headline
            }
            VaskText {
                objectName: "password-reset-alert-message"
                Layout.fillWidth: true
                text: sheet.form.error
                horizontalAlignment: Text.AlignHCenter
                font: VaskFont.subheadline
            }
            VaskPrimaryButton {
                objectName: "password-reset-alert-ok"
                Layout.fillWidth: true
                fullWidth: true
                text: qsTr("知道了")
                onClicked: sheet.form.error = ""
            }
        }
    }
}
