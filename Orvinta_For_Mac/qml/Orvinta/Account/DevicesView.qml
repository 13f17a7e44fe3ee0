import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "我的设备": the account's active devices grouped by name, this device first;
// revoking one asks first.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account
    // Group ids that show all their devices.
    property var expanded: ({})
    property string revoking: ""
    readonly property real iconSize: 20 * VaskTheme.textScale
    readonly property bool accessibilitySize: VaskTheme.accessibilityTextSize

    objectName: "devices-page"
    title: qsTr("我的设备")
    onDismiss: hub.stack.pop()

    function toggle(id) {
        const next = Object.assign({}, expanded)
        if (next[id]) delete next[id]
        else next[id] = true
        expanded = next
    }

    VaskForm {
        anchors.fill: parent

        VaskCard {
            objectName: "device-card"
            padding: 0
            Layout.fillWidth: true

            Repeater {
                model: page.account.deviceGroups

                ColumnLayout {
                    id: group

                    required property var modelData
                    required property int index
                    readonly property bool open: modelData.devices.length === 1 || page.expanded[modelData.id] === true

                    Layout.fillWidth: true
                    spacing: 0

                    VaskEntryDivider {
                        visible: group.index > 0
                        iconSize: page.iconSize
                    }

                    Repeater {
                        model: group.open ? group.modelData.devices : group.modelData.devices.slice(0, 1)

                        ColumnLayout {
                            id: row

                            required property var modelData
                            required property int index

                            Layout.fillWidth: true
                            spacing: 0

                            VaskEntryDivider {
                                visible: row.index > 0
                                iconSize: page.iconSize
                            }

                            GridLayout {
                                Layout.fillWidth: true
                                Layout.leftMargin: 20
                                Layout.rightMargin: 20
                                Layout.topMargin: 16
                                Layout.bottomMargin: 16
                                columns: page.accessibilitySize ? 1 : 2
                                columnSpacing: 16
                                rowSpacing: 12

                                RowLayout {
                                    objectName: "device-info-" + row.modelData.id
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignTop
                                    spacing: 12
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: [row.modelData.name, row.modelData.statusLine,
                                                      row.modelData.dateLine].filter(t => t.length > 0).join(", ")

                                    VaskIcon {
                                        Layout.alignment: Qt.AlignTop
                                        name: row.modelData.symbol
                                        size: page.iconSize
                                        color: VaskTheme.accent
                                    }

                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 5

                                        VaskText {
                                            objectName: "device-name-" + row.modelData.id
                                            Layout.fillWidth: true
                                            text: row.modelData.name
                                            textFormat: Text.PlainText
                                            font: VaskFont.body
                                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                        }
                                        VaskText {
                                            objectName: "device-status-" + row.modelData.id
                                            Layout.fillWidth: true
                                            text: row.modelData.statusLine
                                            textFormat: Text.PlainText
                                            font: VaskFont.subheadline
                                            color: VaskTheme.secondary
                                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                        }
                                        VaskText {
                                            objectName: "device-date-" + row.modelData.id
                                            Layout.fillWidth: true
                                            visible: row.modelData.dateLine.length > 0
                                            text: row.modelData.dateLine
                                            textFormat: Text.PlainText
                                            font: VaskFont.subheadline
                                            color: VaskTheme.secondary
                                        }
                                    }
                                }

                                T.Button {
                                    id: revoke
                                    Accessible.onPressAction: if (enabled) clicked()
                                    objectName: "device-revoke-" + row.modelData.id
                                    visible: row.modelData.revocable
                                    enabled: !page.hub.model.busy
                                    Layout.leftMargin: page.accessibilitySize ? page.iconSize + 12 : 0
                                    Layout.alignment: page.accessibilitySize ? Qt.AlignLeft : Qt.AlignVCenter
                                    leftPadding: 16
                                    rightPadding: 16
                                    implicitWidth: contentItem.implicitWidth + 32
                                    implicitHeight: Math.max(44, contentItem.implicitHeight + 12)
                                    opacity: down ? 0.65 : (enabled ? 1 : 0.5)
                                    text: qsTr("撤销")
                                    Accessible.role: Accessible.Button
                                    Accessible.name: text
                                    onClicked: {
                                        page.revoking = row.modelData.id
                                        confirm.open()
                                    }

                                    contentItem: Text {
                                        text: revoke.text
                                        textFormat: Text.PlainText
                                        font: VaskFont.subheadlineMedium
                                        color: page.hub.destructive
                                        horizontalAlignment: Text.AlignHCenter
                                        verticalAlignment: Text.AlignVCenter
                                    }

                                    background: Rectangle {
                                        radius: height / 2
                                        color: Qt.rgba(1, 0.23, 0.19, 0.06)
                                    }
                                }
                            }

                            T.Button {
                                id: toggle
                                Accessible.onPressAction: if (enabled) clicked()
                                objectName: "device-group-toggle-" + group.modelData.id
                                visible: row.index === 0 && group.modelData.devices.length > 1
                                Layout.fillWidth: true
                                Layout.leftMargin: 20 + page.iconSize + 12
                                Layout.rightMargin: 20
                                topPadding: 16
                                bottomPadding: 16
                                implicitHeight: Math.max(44, contentItem.implicitHeight + 32)
                                opacity: down ? 0.65 : 1
                                readonly property bool open: page.expanded[group.modelData.id] === true
                                text: open ? qsTr("收起同名设备")
                                           : Texts.format(qsTr("查看其他同名设备（%d）"),
                                                          [group.modelData.devices.length - 1])
                                Accessible.role: Accessible.Button
                                Accessible.name: text
                                Accessible.description: open ? qsTr("已展开") : qsTr("已收起")
                                onClicked: page.toggle(group.modelData.id)

                                contentItem: VaskText {
                                    text: toggle.text
                                    font: VaskFont.subheadlineMedium
                                    color: VaskTheme.accent
                                }
                                background: Item {}
                            }
                        }
                    }
                }
            }
        }
    }

    AccountConfirm {
        id: confirm
        title: qsTr("撤销这台设备？")
        message: qsTr("登录和 VPN 授权会失效。名额在节点确认或当前租约到期后释放。")
        confirmLabel: qsTr("确认撤销")
        confirmIdentifier: "device-revoke-confirm"
        cancelIdentifier: "device-revoke-cancel"
        onConfirmed: {
            const id = page.revoking
            page.revoking = ""
            page.account.revokeDevice(id)
        }
        onCancelled: page.revoking = ""
    }
}
