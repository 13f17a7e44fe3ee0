import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Orvinta.Kit

// The sheet that turns a WireGuard or OpenVPN file into a draft for the
// editor. It stores nothing itself: storing is the editor's save, after
// which this sheet closes too.
PersonalSheet {
    id: sheet

    required property var servers
    readonly property var session: servers.newImport()
    property var draft: null
    property bool saved: false

    objectName: "personal-import-sheet"
    Component.onCompleted: open()

    function cancel() {
        session.clearSource()
        draft = null
        close()
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: firstPage
    }

    Component {
        id: firstPage

        MacDetailNavigation {
            title: qsTr("导入配置")
            backLabel: qsTr("取消")
            backIdentifier: "mac-sheet-close"
            backAction: function () { sheet.cancel() }
            shortcutsEnabled: sheet.draft === null

            VaskForm {
                anchors.fill: parent
                sectionSpacing: 16

                VaskSection {
                    VaskTextField {
                        objectName: "personal-name"
                        Layout.fillWidth: true
                        placeholderText: qsTr("服务器名称")
                        text: sheet.session.name
                        onTextEdited: sheet.session.name = text
                    }
                    Button {
                        Accessible.onPressAction: if (enabled) clicked()
                        objectName: "personal-file"
                        Layout.fillWidth: true
                        flat: true
                        implicitHeight: 44
                        text: qsTr("选择配置文件")
                        font: VaskFont.subheadlineMedium
                        enabled: !sheet.session.reading
                        onClicked: chooser.open()
                    }
                    RowLayout {
                        objectName: "personal-selected-file"
                        Layout.fillWidth: true
                        visible: sheet.session.selectedFileName.length > 0
                        spacing: 8
                        VaskIcon {
                            name: "doc.text"
                            color: VaskTheme.secondary
                        }
                        VaskText {
                            objectName: "personal-selected-file-name"
                            Layout.fillWidth: true
                            text: sheet.session.selectedFileName
                            textFormat: Text.PlainText
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                        }
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: "WireGuard (.conf) · OpenVPN (.ovpn)"
                        font: VaskFont.footnote
                        color: VaskTheme.secondary
                    }
                }

                VaskSection {
                    cardPadding: 0
                    rowSpacing: 0
                    PersonalEntryButton {
                        objectName: "personal-instructions"
                        Layout.fillWidth: true
                        text: qsTr("导入说明")
                        symbol: "info.circle"
                        onClicked: stack.push(instructionsPage)
                    }
                }

                VaskText {
                    objectName: "personal-import-error"
                    Layout.fillWidth: true
                    visible: sheet.session.error.length > 0
                    text: sheet.session.error
                    textFormat: Text.PlainText
                    color: "#d70015"
                }

                VaskPrimaryButton {
                    objectName: "personal-parse"
                    Layout.fillWidth: true
                    fullWidth: true
                    text: qsTr("继续")
                    enabled: sheet.session.name.trim().length > 0 && sheet.session.hasSource && !sheet.session.reading
                    onClicked: {
                        const built = sheet.session.build()
                        if (built)
                            sheet.draft = built
                    }
                }
            }
        }
    }

    Component {
        id: instructionsPage

        MacDetailNavigation {
            title: qsTr("导入说明")
            backAction: function () { stack.pop() }

            VaskForm {
                anchors.fill: parent
                sectionSpacing: 16
                VaskSection {
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("支持单节点 WireGuard 全隧道配置，以及内嵌证书或账号密码的 OpenVPN 配置。")
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("不支持脚本、外部文件、分流、压缩或旧版加密。OpenVPN 必须保留服务器身份验证。")
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("配置中的私钥和密码仅保存在此设备的安全存储中。")
                    }
                }
            }
        }
    }

    FileDialog {
        id: chooser
        objectName: "personal-file-dialog"
        fileMode: FileDialog.OpenFile
        nameFilters: ["WireGuard · OpenVPN (*.conf *.CONF *.ovpn *.OVPN)", qsTr("所有文件") + " (*)"]
        onAccepted: sheet.session.choose(selectedFile)
    }

    Loader {
        active: sheet.draft !== null
        sourceComponent: PersonalProfileEditor {
            draft: sheet.draft
            onSavedProfile: {
                sheet.session.clearSource()
                sheet.saved = true
            }
            onClosed: {
                sheet.draft = null
                if (sheet.saved)
                    sheet.close()
            }
        }
    }
}
