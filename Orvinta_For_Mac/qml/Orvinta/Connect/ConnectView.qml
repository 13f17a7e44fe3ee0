import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit
import Orvinta.ConnectModel
import Orvinta.Connect

// The connect tab: the connect control with the connection's status, and the
// card of choices (region, time left, protocol, routing), or the user's own
// server while one is connected. Region selection and the routing settings
// are pushed on the page's own stack.
Item {
    id: view

    required property var model
    // Switches to the passes tab; nothing when absent.
    property var openPasses: null
    // Presents the personal servers; the entry is offered only with it.
    property var openPersonal: null

    readonly property alias screen: screen

    objectName: "connect-view"

    function semibold(base) {
        return Qt.font({ family: base.family, pixelSize: base.pixelSize, weight: Font.DemiBold })
    }

    ConnectScreen {
        id: screen
        model: view.model
    }

    Component.onCompleted: screen.start()

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        enabled: view.visible && stack.depth === 1
        onActivated: screen.refreshPage()
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: mainPage
        // Pages change at once: a desktop window has no slide to wait for.
        pushEnter: Transition {}
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {}
        replaceEnter: Transition {}
        replaceExit: Transition {}
    }

    Component {
        id: mainPage

        Item {
            id: page

            // Top bar: the refresh control and the personal-server entry.
            RowLayout {
                id: topBar
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                anchors.topMargin: 4
                height: Math.max(44, implicitHeight) + 8
                spacing: 8

                MacPageRefreshButton {
                    label: qsTr("刷新")
                    identifier: "vpn-refresh"
                    handler: function () { screen.refreshPage() }
                }

                Item { Layout.fillWidth: true }

                T.Button {
                    id: personalEntry
                    Accessible.onPressAction: if (enabled) clicked()
                    objectName: "personal-entry"
                    visible: typeof view.openPersonal === "function" && screen.signedIn
                    implicitHeight: Math.max(44, personalText.implicitHeight + 12)
                    implicitWidth: personalText.implicitWidth + 28
                    Accessible.name: personalText.text
                    onClicked: view.openPersonal()

                    background: Rectangle {
                        radius: height / 2
                        color: VaskTheme.cardBackground
                        border.width: 0.5
                        border.color: VaskTheme.separator
                    }
                    contentItem: VaskText {
                        id: personalText
                        text: qsTr("自有服务器")
                        font: VaskFont.subheadlineMedium
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.NoWrap
                    }
                }
            }

            Flickable {
                id: scroll
                objectName: "vpn-scroll"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: topBar.bottom
                anchors.bottom: parent.bottom
                clip: true
                contentWidth: width
                contentHeight: Math.max(height, columns.implicitHeight + 48)
                boundsBehavior: Flickable.StopAtBounds

                ColumnLayout {
                    id: columns
                    width: Math.min(430, scroll.width) - 48
                    x: (scroll.width - width) / 2
                    y: Math.max(24, (scroll.height - implicitHeight) / 2)
                    spacing: 16

                    // The brand headline.
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 10

                        VaskBrandName {
                            Layout.alignment: Qt.AlignHCenter
                            font: VaskFont.largeDisplay
                            Accessible.role: Accessible.Heading
                        }
                        VaskText {
                            Layout.fillWidth: true
                            text: qsTr("轻快连接，自在畅游")
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                            horizontalAlignment: Text.AlignHCenter
                        }
                    }

                    // The connect control and the status block.
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 24
                        Layout.bottomMargin: 8
                        spacing: 16

                        T.Button {
                            id: connectControl
                            objectName: screen.connectIdentifier
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 144
                            implicitHeight: 144
                            enabled: screen.connectEnabled
                            Accessible.name: screen.connectActionTitle
                            // The controls' buttons take no press from
                            // assistive technology by themselves; it acts
                            // as a click does.
                            Accessible.onPressAction: if (enabled) screen.toggleConnection()
                            onClicked: screen.toggleConnection()

                            background: Rectangle {
                                radius: 72
                                color: screen.live ? VaskTheme.accentFill
                                                   : Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, 0.06)
                                opacity: connectControl.down ? 0.85 : 1
                                border.width: 1
                                border.color: Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, 0.04)
                            }
                            contentItem: Item {
                                VaskIcon {
                                    anchors.centerIn: parent
                                    name: "power"
                                    size: 48
                                    color: screen.live ? "white" : VaskTheme.secondary
                                }
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 8

                            VaskText {
                                objectName: "vpn-status"
                                Layout.fillWidth: true
                                text: screen.statusTitle
                                // What a screen reader announces as the state.
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                                font: view.semibold(VaskFont.title2)
                                horizontalAlignment: Text.AlignHCenter
                            }
                            VaskText {
                                objectName: "vpn-status-detail"
                                Layout.fillWidth: true
                                text: screen.detailText
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                visible: text.length > 0
                                font: screen.detailNote ? VaskFont.note : VaskFont.subheadline
                                color: VaskTheme.secondary
                                horizontalAlignment: Text.AlignHCenter
                            }
                            VaskTextButton {
                                objectName: "vpn-cleanup-failed-connection"
                                Layout.alignment: Qt.AlignHCenter
                                visible: screen.showCleanup
                                enabled: !screen.switching
                                text: qsTr("清理上次授权")
                                onClicked: screen.cleanUpAuthorization()
                            }
                        }
                    }

                    // The choice card.
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: rows.implicitHeight
                        radius: 20
                        color: VaskTheme.cardBackground

                        ColumnLayout {
                            id: rows
                            width: parent.width
                            spacing: 0

                            // While one of the user's own servers is connected.
                            ConnectChoiceRow {
                                objectName: "vpn-personal-server"
                                visible: screen.personal
                                iconName: "server.rack"
                                title: qsTr("服务器")
                                detail: screen.personalName.length > 0 ? screen.personalName : qsTr("自有服务器")
                                trailingSymbol: "chevron.right"
                                onClicked: if (typeof view.openPersonal === "function") view.openPersonal()
                            }
                            VaskEntryDivider { visible: screen.personal; iconSize: 24 * VaskTheme.textScale }
                            ConnectChoiceRow {
                                objectName: "connection-personal-usage"
                                visible: screen.personal
                                interactive: false
                                iconName: "clock"
                                title: qsTr("使用方式")
                                detail: qsTr("无需 Orvinta 套餐")
                            }
                            VaskEntryDivider { visible: screen.personal; iconSize: 24 * VaskTheme.textScale }
                            ConnectChoiceRow {
                                objectName: "vpn-personal-protocol"
                                visible: screen.personal
                                interactive: false
                                iconName: "network"
                                title: qsTr("连接协议")
                                detail: screen.personalProtocolTitle
                            }

                            // The service's own choices.
                            ConnectChoiceRow {
                                objectName: "vpn-region"
                                visible: !screen.personal
                                regionSymbol: true
                                flag: screen.regionRowFlag
                                title: screen.regionRowTitle
                                detail: screen.regionRowDetail
                                trailingSymbol: "chevron.right"
                                Accessible.name: Texts.format(qsTr("连接地区，%@"), [screen.regionTitle])
                                onClicked: stack.push(regionPage)
                            }
                            VaskEntryDivider { visible: !screen.personal; iconSize: 24 * VaskTheme.textScale }
                            ConnectChoiceRow {
                                id: passesRow
                                objectName: "connection-passes"
                                visible: !screen.personal
                                iconName: "clock"
                                title: qsTr("剩余时长")
                                detailIdentifier: "connection-usage-status"
                                trailingSymbol: "chevron.right"
                                // Redrawn once a second while shown.
                                property int tick: 0
                                detail: (tick, Texts.revision, screen.usage())
                                onClicked: if (typeof view.openPasses === "function") view.openPasses()

                                Timer {
                                    interval: 1000
                                    repeat: true
                                    running: passesRow.visible && view.visible && stack.depth === 1
                                    onTriggered: passesRow.tick++
                                }
                                Connections {
                                    target: screen
                                    function onChanged() { passesRow.tick++ }
                                }
                            }
                            VaskEntryDivider { visible: !screen.personal; iconSize: 24 * VaskTheme.textScale }
                            ConnectChoiceRow {
                                id: protocolRow
                                objectName: "vpn-protocol"
                                visible: !screen.personal
                                enabled: !screen.selectionLocked
                                iconName: "network"
                                title: qsTr("连接协议")
                                detail: screen.protocolTitle
                                trailingSymbol: "chevron.up.chevron.down"
                                Accessible.name: qsTr("连接协议")
                                Accessible.description: screen.protocolTitle
                                onClicked: protocolChoices.open()

                                T.Popup {
                                    id: protocolChoices
                                    objectName: "vpn-protocol-choices"
                                    // Above the row, which sits low on the page.
                                    y: -height - 4
                                    x: Math.max(0, protocolRow.width - width)
                                    width: 260
                                    implicitWidth: 260
                                    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                                    padding: 8
                                    modal: false
                                    focus: true
                                    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside

                                    background: Rectangle {
                                        radius: 12
                                        color: VaskTheme.cardBackground
                                        border.width: 0.5
                                        border.color: VaskTheme.separator
                                    }
                                    contentItem: ColumnLayout {
                                        spacing: 0

                                        Repeater {
                                            model: screen.protocolOptions

                                            T.Button {
                                                id: option
                                                Accessible.onPressAction: if (enabled) clicked()
                                                required property var modelData
                                                objectName: "vpn-protocol-option-" + modelData.raw
                                                Layout.fillWidth: true
                                                enabled: !screen.selectionLocked
                                                implicitHeight: optionRow.implicitHeight + 24
                                                Accessible.name: modelData.title
                                                Accessible.selectable: true
                                                Accessible.selected: modelData.selected
                                                readonly property bool selected: modelData.selected
                                                onClicked: {
                                                    if (screen.selectionLocked)
                                                        return
                                                    // The options are made afresh once the choice is stored.
                                                    const raw = modelData.raw
                                                    protocolChoices.close()
                                                    screen.chooseProtocol(raw)
                                                }

                                                background: Rectangle {
                                                    radius: 8
                                                    color: option.hovered || option.down
                                                           ? Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, 0.06)
                                                           : "transparent"
                                                }
                                                contentItem: Item {
                                                    RowLayout {
                                                        id: optionRow
                                                        x: 12
                                                        y: 12
                                                        width: option.width - 24
                                                        spacing: 12

                                                        VaskText {
                                                            Layout.fillWidth: true
                                                            text: option.modelData.title
                                                            font: VaskFont.body
                                                        }
                                                        VaskIcon {
                                                            Layout.preferredWidth: 18
                                                            name: "checkmark"
                                                            size: 18
                                                            color: VaskTheme.accent
                                                            opacity: option.modelData.selected ? 1 : 0
                                                        }
                                                    }
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                            VaskEntryDivider { visible: !screen.personal; iconSize: 24 * VaskTheme.textScale }
                            ConnectChoiceRow {
                                objectName: "vpn-routing-mode"
                                visible: !screen.personal
                                enabled: !screen.selectionLocked
                                iconName: "arrow.triangle.branch"
                                title: qsTr("路由模式")
                                detail: screen.routingText
                                trailingSymbol: "chevron.right"
                                onClicked: stack.push(routingPage)
                            }
                        }
                    }

                    // A failed discovery of return services, with a retry.
                    RowLayout {
                        Layout.fillWidth: true
                        visible: screen.returnDiscoveryError.length > 0 && !screen.personal
                        spacing: 8

                        VaskText {
                            objectName: "vpn-return-discovery-error"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            text: screen.returnDiscoveryError
                            font: VaskFont.note
                            color: VaskTheme.secondary
                        }
                        VaskTextButton {
                            objectName: "vpn-return-discovery-retry"
                            Layout.alignment: Qt.AlignTop
                            text: qsTr("重试")
                            enabled: !screen.selectionLocked
                            onClicked: screen.retryDiscovery()
                        }
                    }
                }
            }
        }
    }

    Component {
        id: regionPage
        RegionSelectionView {
            screen: view.screen
            onDismiss: stack.pop()
        }
    }

    Component {
        id: routingPage
        RoutingSettingsView {
            model: view.model
            pages: stack
            onDismiss: stack.pop()
        }
    }
}
