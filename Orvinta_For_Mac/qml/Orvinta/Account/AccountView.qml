import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit
import Orvinta.AccountModel

// The account tab: who is signed in, the entries to every account page and
// the sign-out button, with a navigation stack of its own for the pages.
Item {
    id: hub

    required property var model
    // The shell's personal servers page can be opened (signed in, or a
    // personal tunnel active); the entry then asks for it.
    property bool personalAvailable: false
    signal personalRequested()
    // Pages that other areas own, given by the shell; an entry whose page is
    // not given is left out.
    property Component privacyPolicyPage: null
    // The password reset sheet is offered from the password page when the
    // shell shows it on request; once it reset the password, the shell calls
    // account.signOutAfterCredentialChange().
    property bool passwordResetAvailable: false
    signal passwordResetRequested(string email)
    property Component wholesalePage: null

    readonly property alias account: adapter
    readonly property alias stack: stack
    readonly property color destructive: VaskTheme.dark ? "#ff453a" : "#ff3b30"

    objectName: "account-view"

    function push(component) {
        stack.push(component, { hub: hub })
    }

    AccountAdapter {
        id: adapter
        model: hub.model
    }

    Connections {
        target: shell

        function onLanguageCodeChanged() { adapter.languageUpdated() }
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: hubPage
        pushEnter: Transition {}
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {}
        replaceEnter: Transition {}
        replaceExit: Transition {}
    }

    Component {
        id: hubPage

        Rectangle {
            color: VaskTheme.pageBackground

            VaskBarRow {
                id: bar
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                title: qsTr("账户")
            }

            VaskForm {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: bar.bottom
                anchors.bottom: parent.bottom
                sectionSpacing: 16

                T.AbstractButton {
                    id: security
                    Accessible.onPressAction: if (enabled) clicked()
                    objectName: "account-security"
                    Layout.fillWidth: true
                    padding: 20
                    implicitHeight: contentItem.implicitHeight + 40
                    opacity: down ? 0.65 : 1
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("账号与安全")
                    onClicked: hub.push(securityPage)

                    background: Rectangle {
                        radius: 20
                        color: VaskTheme.cardBackground
                    }

                    contentItem: RowLayout {
                        spacing: 16

                        Rectangle {
                            Layout.preferredWidth: 48
                            Layout.preferredHeight: 48
                            radius: 24
                            color: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, 0.08)
                            Accessible.ignored: true

                            VaskIcon {
                                anchors.centerIn: parent
                                name: "person.fill"
                                size: VaskFont.title2.pixelSize
                                color: VaskTheme.accent
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 5

                            VaskText {
                                Layout.fillWidth: true
                                text: qsTr("账号与安全")
                                font: VaskFont.headline
                            }

                            VaskText {
                                objectName: "account-email"
                                Layout.fillWidth: true
                                text: hub.model.signedIn ? hub.model.userEmail : ""
                                textFormat: Text.PlainText
                                font: VaskFont.subheadline
                                color: VaskTheme.secondary
                                wrapMode: Text.WrapAnywhere
                            }
                        }

                        VaskIcon {
                            name: "chevron.right"
                            size: VaskFont.footnoteSemibold.pixelSize
                            color: VaskTheme.tertiary
                        }
                    }
                }

                VaskCard {
                    objectName: "account-entries"
                    padding: 0
                    Layout.fillWidth: true

                    AccountEntry {
                        objectName: "account-personal-servers"
                        visible: hub.personalAvailable
                        title: qsTr("自有服务器")
                        symbol: "server.rack"
                        onClicked: hub.personalRequested()
                    }
                    VaskEntryDivider {
                        visible: hub.personalAvailable
                        iconSize: 24 * VaskTheme.textScale
                    }
                    AccountEntry {
                        objectName: "account-referrals"
                        title: qsTr("邀请朋友")
                        detail: qsTr("双方各获7天奖励")
                        symbol: "gift"
                        onClicked: hub.push(referralsPage)
                    }
                    VaskEntryDivider {
                        visible: hub.wholesalePage !== null
                        iconSize: 24 * VaskTheme.textScale
                    }
                    AccountEntry {
                        objectName: "account-wholesale"
                        visible: hub.wholesalePage !== null
                        title: qsTr("批发零售")
                        symbol: "shippingbox"
                        onClicked: hub.push(hub.wholesalePage)
                    }
                    VaskEntryDivider { iconSize: 24 * VaskTheme.textScale }
                    AccountEntry {
                        objectName: "account-devices"
                        title: qsTr("我的设备")
                        symbol: "laptopcomputer.and.iphone"
                        onClicked: hub.push(devicesPage)
                    }
                    VaskEntryDivider { iconSize: 24 * VaskTheme.textScale }
                    AccountEntry {
                        objectName: "account-language"
                        title: qsTr("语言设置")
                        detail: adapter.languageDetail
                        symbol: "globe"
                        onClicked: hub.push(languagePage)
                    }
                    VaskEntryDivider { iconSize: 24 * VaskTheme.textScale }
                    AccountEntry {
                        objectName: "account-about"
                        title: qsTr("关于Orvinta")
                        symbol: "info.circle"
                        onClicked: hub.push(aboutPage)
                    }
                }

                T.Button {
                    id: logout
                    Accessible.onPressAction: if (enabled) clicked()
                    objectName: "account-logout"
                    Layout.fillWidth: true
                    enabled: !hub.model.busy
                    leftPadding: 20
                    rightPadding: 20
                    topPadding: 16
                    bottomPadding: 16
                    implicitHeight: contentItem.implicitHeight + 32
                    opacity: down ? 0.65 : (enabled ? 1 : 0.5)
                    text: qsTr("退出账户")
                    Accessible.role: Accessible.Button
                    Accessible.name: text
                    onClicked: adapter.logout()

                    background: Rectangle {
                        radius: 20
                        color: VaskTheme.cardBackground
                    }

                    contentItem: Item {
                        implicitHeight: logoutRow.implicitHeight
                        implicitWidth: logoutRow.implicitWidth

                        RowLayout {
                            id: logoutRow
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width)
                            spacing: 12

                            VaskIcon {
                                name: "rectangle.portrait.and.arrow.right"
                                color: hub.destructive
                            }

                            VaskText {
                                Layout.fillWidth: true
                                text: logout.text
                                font: VaskFont.body
                                color: hub.destructive
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: securityPage
        AccountSecurityView {}
    }
    Component {
        id: referralsPage
        ReferralsView {}
    }
    Component {
        id: devicesPage
        DevicesView {}
    }
    Component {
        id: languagePage
        LanguageView {}
    }
    Component {
        id: aboutPage
        AboutView {}
    }
}
