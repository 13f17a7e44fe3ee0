import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// The sheet that reviews one profile before it is stored: name, protocol and
// server, the DNS mode and, where the profile asks for them, the user name
// and password. It edits its own copy; only "保存" reaches the store.
PersonalSheet {
    id: sheet

    required property var draft

    signal savedProfile()

    objectName: "personal-editor"
    Component.onCompleted: open()

    MacDetailNavigation {
        anchors.fill: parent
        title: qsTr("服务器配置")
        backLabel: qsTr("取消")
        backIdentifier: "mac-sheet-close"
        backAction: function () { sheet.close() }

        VaskForm {
            anchors.fill: parent
            sectionSpacing: 16

            VaskSection {
                VaskTextField {
                    objectName: "personal-editor-name"
                    Layout.fillWidth: true
                    placeholderText: qsTr("服务器名称")
                    text: sheet.draft.name
                    onTextEdited: sheet.draft.name = text
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: Math.max(44, protocolRow.implicitHeight + 20)
                    radius: 10
                    color: VaskTheme.pageBackground
                    border.width: 1
                    border.color: VaskTheme.separator
                    RowLayout {
                        id: protocolRow
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 8
                        VaskText {
                            text: qsTr("连接协议")
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                            wrapMode: Text.NoWrap
                        }
                        VaskText {
                            objectName: "personal-editor-protocol"
                            text: sheet.draft.protocolName
                            wrapMode: Text.NoWrap
                        }
                        Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                        VaskText {
                            objectName: "personal-editor-server"
                            Layout.maximumWidth: 180
                            text: sheet.draft.serverAddress
                            textFormat: Text.PlainText
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                            horizontalAlignment: Text.AlignRight
                        }
                    }
                }
            }

            VaskSection {
                footer: qsTr("默认通过隧道使用加密 DNS。内部域名可选择配置中的 DNS，其安全性由服务器提供者负责。")
                VaskText {
                    text: "DNS"
                    font: VaskFont.headline
                }
                DNSOption {
                    objectName: "personal-dns-encrypted"
                    title: qsTr("加密 DNS（推荐）")
                    mode: "encrypted"
                }
                Rectangle {
                    visible: sheet.draft.offersConfigurationDNS
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: VaskTheme.separator
                }
                DNSOption {
                    objectName: "personal-dns-configuration"
                    visible: sheet.draft.offersConfigurationDNS
                    title: qsTr("使用配置中的 DNS")
                    mode: "configuration"
                }
            }

            VaskSection {
                visible: sheet.draft.showsCredentials
                VaskTextField {
                    objectName: "personal-username"
                    Layout.fillWidth: true
                    placeholderText: qsTr("用户名")
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: sheet.draft.username
                    onTextEdited: sheet.draft.username = text
                }
                VaskTextField {
                    objectName: "personal-password"
                    Layout.fillWidth: true
                    password: true
                    placeholderText: qsTr("密码")
                    text: sheet.draft.password
                    onTextEdited: sheet.draft.password = text
                }
            }

            VaskText {
                objectName: "personal-editor-error"
                Layout.fillWidth: true
                visible: sheet.draft.error.length > 0
                text: sheet.draft.error
                textFormat: Text.PlainText
                color: "#d70015"
            }

            VaskPrimaryButton {
                objectName: "personal-save"
                Layout.fillWidth: true
                fullWidth: true
                text: qsTr("保存")
                enabled: !sheet.draft.saveDisabled
                onClicked: {
                    if (sheet.draft.save()) {
                        sheet.savedProfile()
                        sheet.close()
                    }
                }
            }
        }
    }

    // One DNS mode of two: a radio button to assistive technology (its
    // type gives the role; a plain button's own role would replace one set
    // here), checked on the draft's mode.
    component DNSOption: T.RadioButton {
        id: option
        property string title
        property string mode
        readonly property bool selected: sheet.draft.dns === mode
        Layout.fillWidth: true
        implicitHeight: Math.max(32, optionRow.implicitHeight)
        checked: selected
        text: title
        Accessible.name: title
        Accessible.checkable: true
        // A screen reader's press or toggle chooses, as a click does.
        Accessible.onPressAction: choose()
        Accessible.onToggleAction: choose()
        onClicked: choose()

        function choose() {
            sheet.draft.dns = mode
        }

        indicator: null
        contentItem: RowLayout {
            id: optionRow
            spacing: 12
            VaskText {
                Layout.fillWidth: true
                text: option.title
            }
            VaskIcon {
                objectName: "personal-dns-check"
                Layout.alignment: Qt.AlignTop
                name: "checkmark"
                color: VaskTheme.accent
                opacity: option.selected ? 1 : 0
            }
        }
        background: Item {}
    }
}
