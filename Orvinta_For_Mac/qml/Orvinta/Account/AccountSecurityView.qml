import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "账号与安全": the signed-in address, the e-mail and password changes, the
// browser control switch and the account deletion.
MacDetailNavigation {
    id: page

    property var hub

    objectName: "security-page"
    title: qsTr("账号与安全")
    onDismiss: hub.stack.pop()

    VaskForm {
        anchors.fill: parent
        sectionSpacing: 16

        VaskSection {
            header: qsTr("当前邮箱")

            TextEdit {
                objectName: "security-email"
                Layout.fillWidth: true
                text: page.hub.model.signedIn ? page.hub.model.userEmail : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font: VaskFont.body
                color: VaskTheme.primary
                selectionColor: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, 0.3)
            }
        }

        VaskSection {
            footer: qsTr("修改后，所有设备均需重新登录。")
            cardPadding: 0
            rowSpacing: 0

            AccountEntry {
                objectName: "security-change-email"
                title: qsTr("修改邮箱")
                symbol: "envelope"
                onClicked: page.hub.push(emailPage)
            }
            VaskEntryDivider { iconSize: 24 * VaskTheme.textScale }
            AccountEntry {
                objectName: "security-change-password"
                title: qsTr("修改密码")
                symbol: "lock"
                onClicked: page.hub.push(passwordPage)
            }
        }

        VaskSection {
            cardPadding: 0
            rowSpacing: 0

            BrowserControlPermissionRow {
                account: page.hub.account
            }
        }

        VaskSection {
            cardPadding: 0
            rowSpacing: 0

            T.AbstractButton {
                id: deleteEntry
                Accessible.onPressAction: if (enabled) clicked()
                objectName: "security-delete-account"
                Layout.fillWidth: true
                leftPadding: 20
                rightPadding: 20
                topPadding: 16
                bottomPadding: 16
                implicitHeight: contentItem.implicitHeight + 32
                opacity: down ? 0.65 : 1
                text: qsTr("删除账户")
                Accessible.role: Accessible.Button
                Accessible.name: text
                onClicked: page.hub.push(deletePage)

                contentItem: RowLayout {
                    spacing: 12

                    VaskIcon {
                        name: "person.crop.circle.badge.minus"
                        color: page.hub.destructive
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: deleteEntry.text
                        font: VaskFont.body
                        color: page.hub.destructive
                    }
                }
            }
        }
    }

    Component {
        id: emailPage
        ChangeEmailView {}
    }
    Component {
        id: passwordPage
        ChangePasswordView {}
    }
    Component {
        id: deletePage
        DeleteAccountView {}
    }
}
