import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The page of the user's own servers: the stored profiles with connect or
// disconnect, edit and delete, the import and the way back to the service.
// It starts no work when shown; every change goes through the models.
Rectangle {
    id: page

    required property var servers
    required property var official

    property bool importing: false
    property var editing: null
    property var deleting: null
    readonly property bool locked: servers.locked
    // The value when the page appeared; a later change closes the page.
    property var dismissAt: undefined

    signal close()

    objectName: "personal-servers"
    color: VaskTheme.pageBackground
    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("自有服务器")

    Component.onCompleted: dismissAt = official.personalNavigationDismissID
    onDeletingChanged: deleting !== null ? deleteDialog.open() : deleteDialog.close()

    Connections {
        target: page.official
        function onPersonalNavigationDismissIDChanged() {
            if (page.official.personalNavigationDismissID !== page.dismissAt)
                page.close()
        }
    }

    function openEditor(id) {
        const draft = servers.editorFor(id)
        if (draft)
            editing = draft
    }

    MacDetailNavigation {
        anchors.fill: parent
        title: qsTr("自有服务器")
        shortcutsEnabled: !page.importing && page.editing === null
        onDismiss: page.close()

        VaskForm {
            anchors.fill: parent
            sectionSpacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5
                VaskText {
                    Layout.fillWidth: true
                    text: qsTr("无需 Orvinta 套餐。配置仅保存在此设备。")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }
                VaskText {
                    Layout.fillWidth: true
                    text: qsTr("已启用的 Orvinta 套餐有效期仍连续计时。")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }
            }

            VaskSection {
                cardPadding: 0
                rowSpacing: 0
                PersonalEntryButton {
                    objectName: "personal-switch-orvinta"
                    Layout.fillWidth: true
                    text: qsTr("切换到 Orvinta")
                    symbol: "globe"
                    enabled: !page.locked
                    onClicked: page.servers.switchToOrvinta()
                }
            }

            VaskSection {
                header: qsTr("自有服务器")

                VaskText {
                    objectName: "personal-empty"
                    Layout.fillWidth: true
                    visible: page.servers.profiles.length === 0
                    text: qsTr("导入 WireGuard 或 OpenVPN 配置以添加服务器。")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }

                Repeater {
                    model: page.servers.profiles

                    ColumnLayout {
                        id: row
                        required property var modelData
                        required property int index
                        readonly property bool running: page.servers.active === modelData.id

                        objectName: "personal-profile-" + modelData.id
                        Layout.fillWidth: true
                        spacing: 12
                        Accessible.role: Accessible.Grouping
                        Accessible.name: modelData.name

                        Rectangle {
                            objectName: "personal-divider"
                            visible: row.index > 0
                            Layout.fillWidth: true
                            implicitHeight: 1
                            color: VaskTheme.separator
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            VaskIcon {
                                Layout.alignment: Qt.AlignTop
                                name: "server.rack"
                                size: 20
                                color: VaskTheme.accent
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 5
                                VaskText {
                                    objectName: "personal-name"
                                    Layout.fillWidth: true
                                    text: row.modelData.name
                                    textFormat: Text.PlainText
                                }
                                VaskText {
                                    Layout.fillWidth: true
                                    text: row.modelData.kind === "wireguard" ? "WireGuard" : "OpenVPN"
                                    font: VaskFont.subheadline
                                    color: VaskTheme.secondary
                                }
                            }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            VaskIconButton {
                                objectName: "personal-edit-" + row.modelData.id
                                implicitWidth: 44
                                implicitHeight: 44
                                symbol: "pencil"
                                label: qsTr("编辑服务器")
                                enabled: !page.locked && !row.running
                                onClicked: page.openEditor(row.modelData.id)
                            }
                            Item { Layout.fillWidth: true }
                            VaskIconButton {
                                objectName: "personal-delete-" + row.modelData.id
                                implicitWidth: 44
                                implicitHeight: 44
                                symbol: "trash"
                                color: "#d70015"
                                label: qsTr("删除")
                                enabled: !page.locked && !row.running
                                onClicked: page.deleting = row.modelData
                            }
                        }

                        VaskText {
                            objectName: "personal-status"
                            Layout.fillWidth: true
                            visible: row.running
                            text: page.servers.statusText
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                        }

                        VaskPrimaryButton {
                            objectName: row.running ? "personal-disconnect" : "personal-connect"
                            Layout.alignment: Qt.AlignRight
                            text: row.running ? qsTr("断开连接")
                                  : row.modelData.needsCredentials ? qsTr("请填写此服务器的用户名和密码。")
                                  : qsTr("连接")
                            enabled: !page.locked
                            onClicked: {
                                if (row.running)
                                    page.servers.disconnect()
                                else if (row.modelData.needsCredentials)
                                    page.openEditor(row.modelData.id)
                                else
                                    page.servers.connectProfile(row.modelData.id)
                            }
                        }
                    }
                }
            }

            VaskSection {
                cardPadding: 0
                rowSpacing: 0
                footer: qsTr("首次连接需要系统 VPN 授权。仅连接你信任的服务器。")
                PersonalEntryButton {
                    objectName: "personal-import"
                    Layout.fillWidth: true
                    text: qsTr("导入配置")
                    symbol: "square.and.arrow.down"
                    enabled: !page.locked
                    onClicked: page.importing = true
                }
            }
        }
    }

    Loader {
        active: page.importing
        sourceComponent: PersonalImportView {
            servers: page.servers
            onClosed: page.importing = false
        }
    }

    Loader {
        active: page.editing !== null
        sourceComponent: PersonalProfileEditor {
            draft: page.editing
            onClosed: page.editing = null
        }
    }

    // The question before deleting.
    Popup {
        id: deleteDialog
        objectName: "personal-delete-dialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(300, parent ? parent.width - 40 : 300)
        modal: true
        focus: true
        padding: 20
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: page.deleting = null
        background: Rectangle {
            radius: 14
            color: VaskTheme.cardBackground
            border.color: VaskTheme.separator
        }
        contentItem: ColumnLayout {
            objectName: "personal-delete-dialog"
            spacing: 12
            VaskText {
                Layout.fillWidth: true
                text: qsTr("删除服务器及本机保存的凭据？")
                font: VaskFont.headline
                horizontalAlignment: Text.AlignHCenter
            }
            VaskPrimaryButton {
                objectName: "personal-delete-confirm"
                Layout.fillWidth: true
                fullWidth: true
                text: qsTr("删除")
                enabled: !page.locked && page.deleting !== null && page.servers.active !== page.deleting.id
                onClicked: {
                    if (page.deleting === null)
                        return
                    page.servers.deleteProfile(page.deleting.id)
                }
            }
            VaskSecondaryButton {
                objectName: "personal-delete-cancel"
                Layout.fillWidth: true
                text: qsTr("取消")
                onClicked: page.deleting = null
            }
        }
    }

    Connections {
        target: page.servers
        function onDeleted(id) {
            if (page.deleting !== null && page.deleting.id === id)
                page.deleting = null
        }
    }

    // The page's failure alert: the personal servers' error, else the app's.
    Popup {
        objectName: "personal-alert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(300, parent ? parent.width - 40 : 300)
        modal: true
        focus: true
        padding: 20
        visible: page.servers.hasError
        closePolicy: Popup.CloseOnEscape
        onClosed: if (page.servers.hasError) page.servers.acknowledgeError()
        background: Rectangle {
            radius: 14
            color: VaskTheme.cardBackground
            border.color: VaskTheme.separator
        }
        contentItem: ColumnLayout {
            objectName: "personal-alert"
            spacing: 12
            VaskText {
                Layout.fillWidth: true
                text: qsTr("操作未完成")
                font: VaskFont.headline
                horizontalAlignment: Text.AlignHCenter
            }
            VaskText {
                objectName: "personal-alert-message"
                Layout.fillWidth: true
                text: page.servers.error
                textFormat: Text.PlainText
                font: VaskFont.subheadline
                horizontalAlignment: Text.AlignHCenter
            }
            VaskPrimaryButton {
                objectName: "personal-alert-ok"
                Layout.fillWidth: true
                fullWidth: true
                text: qsTr("知道了")
                onClicked: page.servers.acknowledgeError()
            }
        }
    }

    VPNModeSwitchConfirmation {
        servers: page.servers
        isActive: true
    }
}
