import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// Sign-in and registration over the shared draft. Without a model (in front
// of the privacy gate) the fields and the mode can be edited but nothing is
// submitted, and the form ends with the privacy notice the gate supplies.
Item {
    id: page

    property var model: null
    property var draft: null
    // The gate's privacy notice, shown only without a model.
    property Component privacyNotice: null

    readonly property bool disclosure: model === null
    readonly property var form: signInScreens.signInForm(model, draft)
    readonly property bool registering: draft !== null && draft.registering
    readonly property bool busy: model !== null && model.busy
    property bool showPasswordReset: false
    // The address the reset sheet starts with, taken when it opens.
    property string resetEmail

    // The privacy policy is asked for; the opener shows it.
    signal privacyRequested()

    function clearFocus() { focusSink.forceActiveFocus() }
    function showPrivacy() {
        clearFocus()
        privacyRequested()
    }

    objectName: "auth-login"
    Accessible.role: Accessible.Pane
    Accessible.name: registering ? qsTr("注册") : qsTr("登录")

    Component.onCompleted: form.appear()
    Component.onDestruction: form.leave()

    Connections {
        target: shell
        function onLanguageCodeChanged() { page.form.appear() }
    }

    Item {
        id: focusSink
        focus: true
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground

        TapHandler { onTapped: page.clearFocus() }
    }

    Flickable {
        id: scroll

        objectName: "auth-scroll"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(columns.implicitHeight + 48, Math.max(0, Math.min(height, 720)))
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: columns

            readonly property real free: Math.max(0, scroll.contentHeight - 48 - implicitHeight)

            x: (scroll.width - width) / 2
            y: 24 + free * 0.34
            width: Math.max(0, Math.min(scroll.width - 48, 430))
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: -16
                spacing: 12

                Wordmark {
                    Layout.alignment: Qt.AlignHCenter
                    markSize: 36 * VaskTheme.textScale
                }
                VaskText {
                    Layout.fillWidth: true
                    text: qsTr("轻快连接，自在畅游")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            Rectangle {
                objectName: "auth-card"
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 40
                radius: 20
                color: VaskTheme.cardBackground

                TapHandler { onTapped: page.clearFocus() }

                ColumnLayout {
                    id: card

                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 12

                    VaskText {
                        objectName: "auth-notice"
                        Layout.fillWidth: true
                        visible: !page.disclosure && page.model.hasNotice
                        text: page.disclosure ? "" : page.model.notice
                        font: VaskFont.subheadline
                        color: VaskTheme.accent
                    }

                    VaskText {
                        objectName: "auth-title"
                        Layout.fillWidth: true
                        text: page.registering ? qsTr("注册") : qsTr("登录")
                        font: VaskFont.title2
                    }

                    VaskText {
                        objectName: "auth-inline-error"
                        Layout.fillWidth: true
                        visible: page.form.hasAuthError
                        text: page.form.authError
                        font: VaskFont.subheadline
                        color: "red"
                    }

                    VaskTextField {
                        id: emailField
                        objectName: "auth-email"
                        Layout.fillWidth: true
                        placeholderText: qsTr("邮箱")
                        text: page.draft ? page.draft.email : ""
                        outlined: activeFocus
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        onTextEdited: page.draft.email = text
                        onAccepted: passwordField.forceActiveFocus()
                    }

                    VaskTextField {
                        id: passwordField
                        objectName: "auth-password"
                        Layout.fillWidth: true
                        password: true
                        placeholderText: page.registering ? qsTr("密码（至少 8 位）") : qsTr("密码")
                        text: page.draft ? page.draft.password : ""
                        outlined: activeFocus
                        onTextEdited: page.draft.password = text
                        onAccepted: page.form.submit()
                    }

                    VaskTextButton {
                        objectName: "auth-forgot-password"
                        Layout.alignment: Qt.AlignRight
                        visible: !page.registering
                        enabled: !page.disclosure && !page.busy
                        text: qsTr("忘记密码？")
                        onClicked: {
                            page.clearFocus()
                            page.resetEmail = page.draft.email
                            page.showPasswordReset = true
                        }
                    }

                    VaskTextField {
                        id: referralField
                        objectName: "auth-referral-code"
                        Layout.fillWidth: true
                        visible: page.registering
                        placeholderText: qsTr("邀请码（选填）")
                        text: page.draft ? page.draft.referralCode : ""
                        outlined: activeFocus
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                        onTextEdited: page.draft.referralCode = text
                        onAccepted: page.clearFocus()
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: !page.disclosure
                        spacing: 12

                        InlineAuthVerificationView {
                            Layout.fillWidth: true
                            verification: page.form.verification
                            retry: function () { page.form.retry() }
                        }

                        VaskTextButton {
                            objectName: "auth-resend-activation"
                            visible: page.form.offersResend
                            enabled: page.form.canSubmit
                            text: qsTr("重新发送激活邮件")
                            onClicked: {
                                page.clearFocus()
                                page.form.resendActivation()
                            }
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12

                        AuthActionButton {
                            objectName: page.registering ? "auth-toggle" : "auth-submit"
                            primary: !page.registering
                            text: qsTr("登录账户")
                            enabled: page.registering ? !page.busy : page.form.canSubmit
                            onClicked: {
                                page.clearFocus()
                                if (page.registering)
                                    page.draft.registering = false
                                else
                                    page.form.submit()
                            }
                        }
                        AuthActionButton {
                            objectName: page.registering ? "auth-submit" : "auth-toggle"
                            primary: page.registering
                            text: qsTr("创建账户")
                            enabled: page.registering ? page.form.canSubmit : !page.busy
                            onClicked: {
                                page.clearFocus()
                                if (page.registering)
                                    page.form.submit()
                                else
                                    page.draft.registering = true
                            }
                        }
                    }

                    Loader {
                        Layout.fillWidth: true
                        active: page.disclosure && page.privacyNotice !== null
                        visible: active
                        sourceComponent: page.privacyNotice
                    }
                }
            }

            VaskTextButton {
                objectName: "auth-privacy"
                Layout.alignment: Qt.AlignHCenter
                visible: !page.disclosure
                text: qsTr("隐私与数据使用")
                onClicked: page.showPrivacy()
            }

            VaskText {
                objectName: "auth-bundle-name"
                Layout.fillWidth: true
                visible: shell.environment !== "prod"
                text: "Orvinta"
                font: VaskFont.footnote
                color: VaskTheme.secondary
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: page.showPasswordReset && !page.disclosure
        sourceComponent: PasswordResetView {
            model: page.model
            initialEmail: page.resetEmail
            onPasswordReset: function (email) {
                page.draft.email = email
                page.draft.password = ""
            }
            onClosed: page.showPasswordReset = false
        }
    }
}
