import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit
import Orvinta.PassesData

// The passes tab: the timing note, the model's notice, the running pass with
// its countdown, the passes to start, the history and the link to the order
// history. Everything comes from the app model; the timeline reads it once a
// second while the page is on screen.
Item {
    id: page

    required property var model
    // The pass whose start is being confirmed.
    property var activate: null
    property bool ordersShown: false

    objectName: "plans-page"

    // The alert is shown exactly while a pass is being confirmed.
    onActivateChanged: {
        if (activate !== null)
            confirm.open()
        else
            confirm.close()
    }

    function refresh() {
        page.model.refresh()
    }

    PassesScreenModel {
        id: screen
        app: page.model
    }

    Timer {
        objectName: "plans-timeline"
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: page.visible && !page.ordersShown
        onTriggered: screen.tick()
    }

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        context: Qt.WindowShortcut
        enabled: page.visible && !page.ordersShown
        onActivated: page.refresh()
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    VaskBarRow {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: qsTr("套餐")
        refresh: page.refresh
        z: 1
    }

    Flickable {
        id: scroll
        objectName: "plans-scroll"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn; visible: scroll.contentHeight > scroll.height }

        VaskPageColumn {
            id: column
            width: scroll.width
            spacing: 16

            VaskText {
                objectName: "plans-timing-note"
                Layout.fillWidth: true
                text: qsTr("购买不计时；启用后连续计时，不能暂停或临时停用。按需购买，不自动续费。")
                font: VaskFont.note
                lineSpacing: 1
                color: VaskTheme.secondary
            }

            VaskColumns {
                Layout.fillWidth: true
                spacing: 16

                ColumnLayout {
                    spacing: 16
                    visible: page.model.hasNotice

                    RowLayout {
                        objectName: "plans-notice"
                        Layout.fillWidth: true
                        spacing: 6
                        VaskIcon {
                            Layout.alignment: Qt.AlignTop
                            name: "info.circle"
                            size: VaskFont.note.pixelSize + 2
                            color: VaskTheme.secondary
                        }
                        VaskText {
                            objectName: "plans-notice-text"
                            Layout.fillWidth: true
                            text: page.model.notice
                            font: VaskFont.note
                            color: VaskTheme.secondary
                        }
                    }
                }

                ColumnLayout {
                    spacing: 16

                    // The timeline block.
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 16

                        ColumnLayout {
                            visible: screen.running
                            Layout.fillWidth: true
                            spacing: 6
                            VaskText {
                                Layout.fillWidth: true
                                text: qsTr("当前套餐")
                                font: VaskFont.headline
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                            CurrentPassCard {
                                Layout.fillWidth: true
                                hasPass: screen.hasCurrentPass
                                duration: screen.currentDuration
                                seconds: screen.seconds
                                deviceLimit: screen.currentDeviceLimit
                            }
                        }

                        ColumnLayout {
                            objectName: "plans-available-passes"
                            visible: screen.available.length > 0
                            Layout.fillWidth: true
                            spacing: 6
                            VaskText {
                                Layout.fillWidth: true
                                text: qsTr("待启用套餐")
                                font: VaskFont.headline
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                            Repeater {
                                model: screen.available
                                PassRow {
                                    required property var modelData
                                    Layout.fillWidth: true
                                    pass: modelData
                                    startBlocked: page.model.busy || screen.timeLeft
                                    onStart: page.activate = modelData
                                }
                            }
                            VaskText {
                                objectName: "plans-next-after-current"
                                visible: screen.running
                                Layout.fillWidth: true
                                text: qsTr("当前时长结束后，可启用下一张。")
                                font: VaskFont.footnote
                                color: VaskTheme.secondary
                            }
                        }

                        VaskCard {
                            objectName: "plans-empty"
                            visible: screen.showEmpty
                            padding: 16
                            VaskEntryLabel {
                                title: qsTr("还没有套餐")
                                detail: qsTr("购买后会显示在这里。")
                                textGap: 5
                                VaskIcon { name: "ticket"; color: VaskTheme.tertiary }
                            }
                        }

                        ColumnLayout {
                            id: history
                            objectName: "plans-history"
                            property bool expanded: false
                            visible: screen.history.length > 0
                            Layout.fillWidth: true
                            spacing: 0

                            AbstractButton {
                                Accessible.onPressAction: if (enabled) clicked()
                                objectName: "plans-history-toggle"
                                Layout.fillWidth: true
                                implicitHeight: Math.max(32, historyTitle.implicitHeight + 8)
                                Accessible.role: Accessible.Button
                                Accessible.name: historyTitle.text
                                Accessible.checkable: true
                                Accessible.checked: history.expanded
                                onClicked: history.expanded = !history.expanded
                                contentItem: RowLayout {
                                    spacing: 8
                                    VaskText {
                                        id: historyTitle
                                        Layout.fillWidth: true
                                        text: qsTr("历史套餐")
                                        font: VaskFont.headline
                                    }
                                    VaskIcon {
                                        name: history.expanded ? "chevron.down" : "chevron.right"
                                        size: VaskFont.footnote.pixelSize + 2
                                        color: VaskTheme.accent
                                    }
                                }
                                background: Item {}
                            }

                            ColumnLayout {
                                visible: history.expanded
                                Layout.fillWidth: true
                                Layout.topMargin: 10
                                spacing: 10
                                Repeater {
                                    model: history.expanded ? screen.history : []
                                    PassRow {
                                        required property var modelData
                                        Layout.fillWidth: true
                                        pass: modelData
                                    }
                                }
                            }
                        }
                    }

                    AbstractButton {
                        Accessible.onPressAction: if (enabled) clicked()
                        objectName: "orders-link"
                        Layout.fillWidth: true
                        implicitHeight: ordersCard.implicitHeight
                        Accessible.role: Accessible.Link
                        Accessible.name: ordersLabel.title + " " + ordersLabel.detail
                        onClicked: page.ordersShown = true
                        contentItem: VaskCard {
                            id: ordersCard
                            padding: 16
                            opacity: parent.down ? 0.7 : 1
                            VaskEntryLabel {
                                id: ordersLabel
                                title: qsTr("订单记录")
                                detail: screen.pendingOrderCount >= 1
                                        ? Texts.format(qsTr("%d 笔待支付"), [screen.pendingOrderCount]) : ""
                                trailingSymbol: "chevron.right"
                                textGap: 5
                                VaskIcon { name: "clock.arrow.circlepath"; color: VaskTheme.accent }
                            }
                        }
                        background: Item {}
                    }
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: page.ordersShown
        z: 2
        sourceComponent: OrdersView {
            model: page.model
            detailSpacing: 4
            onDismiss: page.ordersShown = false
        }
    }

    Popup {
        id: confirm
        objectName: "pass-activate-alert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(320, parent ? parent.width - 40 : 320)
        modal: true
        focus: true
        padding: 20
        closePolicy: Popup.CloseOnEscape
        onClosed: page.activate = null

        background: Rectangle {
            radius: 14
            color: VaskTheme.cardBackground
            border.color: VaskTheme.separator
        }

        contentItem: ColumnLayout {
            spacing: 12

            Text {
                objectName: "pass-activate-title"
                Accessible.role: Accessible.Heading
                Accessible.name: text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: VaskTheme.primary
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.activate === null ? ""
                    : Texts.format(qsTr("现在启用%@？"), [Durations.passNameForDuration(page.activate.duration)])
                font: VaskFont.headline
            }
            Text {
                objectName: "pass-activate-message"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: VaskTheme.primary
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.activate === null ? ""
                    : Texts.format(qsTr("启用后立即开始连续 %@ 计时，断开 VPN 不会暂停，已有时长不能叠加。"),
                                   [Durations.durationText(page.activate.duration)])
                font: VaskFont.subheadline
            }
            VaskPrimaryButton {
                objectName: "pass-activate-confirm"
                Layout.fillWidth: true
                fullWidth: true
                text: qsTr("确认启用套餐")
                onClicked: {
                    const pass = page.activate
                    page.activate = null
                    if (pass !== null)
                        screen.activate(pass.id)
                }
            }
            VaskSecondaryButton {
                objectName: "pass-activate-cancel"
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("取消")
                onClicked: page.activate = null
            }
        }
    }
}
