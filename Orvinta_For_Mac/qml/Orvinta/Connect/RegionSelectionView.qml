import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit
import Orvinta.Connect

// Region selection: the regions that offer the chosen protocol with their
// flags and latencies, the return-to-mainland entry, and why nothing can be
// offered. Every choice closes the page.
MacDetailNavigation {
    id: page

    required property var screen

    objectName: "vpn-region-list"
    title: qsTr("选择地区")
    refresh: function () { page.screen.refreshLatencies() }
    refreshLabel: qsTr("刷新延迟")
    refreshIdentifier: "vpn-region-refresh"
    refreshEnabled: !page.screen.measuring && !page.screen.selectionLocked
    shortcutsEnabled: StackView.status === StackView.Active

    // Every appearance refreshes, unless a measurement runs or choices are locked.
    StackView.onActivated: page.screen.regionPageShown()

    // A region row's latency; only the shown one carries the identifier.
    component RegionLatency: VaskText {
        required property var entry
        objectName: visible ? "vpn-region-latency-" + entry.code : ""
        text: entry.latency
        font: VaskFont.withMonospacedDigits(VaskFont.subheadline)
        color: entry.measured ? VaskTheme.accent : VaskTheme.secondary
        Accessible.role: Accessible.StaticText
        Accessible.name: entry.latencyLabel
    }

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        enabled: page.StackView.status === StackView.Active && page.refreshEnabled
        onActivated: page.screen.refreshLatencies()
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    Rectangle {
        id: card
        readonly property real columnWidth: KitMetrics.pageColumnWidth(page.width) - 2 * KitMetrics.pageSidePadding
        x: (page.width - columnWidth) / 2
        y: KitMetrics.pageTopPadding
        width: columnWidth
        height: Math.min(list.contentHeight, parent.height - KitMetrics.pageTopPadding - KitMetrics.pageBottomPadding)
        radius: 20
        color: VaskTheme.cardBackground

        ListView {
            id: list
            objectName: "vpn-region-scroll"
            anchors.fill: parent
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: page.screen.regionList
            reuseItems: true
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            header: ColumnLayout {
                width: list.width
                spacing: 0

                // A failed discovery of return services.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.topMargin: 16
                    Layout.bottomMargin: 16
                    visible: page.screen.returnDiscoveryError.length > 0
                    spacing: 8

                    VaskText {
                        objectName: "vpn-region-load-error"
                        Layout.fillWidth: true
                        text: page.screen.returnDiscoveryError
                        color: VaskTheme.secondary
                    }
                    VaskTextButton {
                        objectName: "vpn-region-load-retry"
                        text: qsTr("重试")
                        enabled: !page.screen.selectionLocked
                        onClicked: page.screen.refreshLatencies()
                    }
                }

                T.Button {
                    id: mainland
                    Accessible.onPressAction: if (enabled) clicked()
                    objectName: "vpn-region-mainland"
                    Layout.fillWidth: true
                    visible: page.screen.mainlandOffered
                    enabled: !page.screen.selectionLocked
                    implicitHeight: Math.max(24, mainlandRow.implicitHeight) + 32
                    readonly property bool selected: page.screen.returnSelected
                    Accessible.name: qsTr("中国大陆")
                    Accessible.selectable: true
                    Accessible.selected: page.screen.returnSelected
                    onClicked: {
                        page.screen.chooseMainland()
                        page.dismiss()
                    }
                    background: Item {}
                    contentItem: Item {
                        RowLayout {
                            id: mainlandRow
                            x: 20
                            y: 16
                            width: mainland.width - 40
                            spacing: 12
                            opacity: mainland.enabled ? 1 : 0.5

                            RegionSymbol {
                                Layout.alignment: Qt.AlignTop
                                flag: "\u{1F1E8}\u{1F1F3}"
                            }
                            VaskText {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignTop
                                text: qsTr("中国大陆")
                            }
                            Item { Layout.preferredWidth: 8 }
                            VaskIcon {
                                Layout.alignment: Qt.AlignTop
                                name: "checkmark"
                                color: VaskTheme.accent
                                opacity: page.screen.returnSelected ? 1 : 0
                            }
                        }
                    }
                }
                VaskEntryDivider {
                    visible: page.screen.mainlandOffered && list.count > 0
                    iconSize: 20 * VaskTheme.textScale
                }

                // Nothing can be offered.
                VaskEntryLabel {
                    objectName: "vpn-region-empty"
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.topMargin: 16
                    Layout.bottomMargin: 16
                    visible: list.count === 0 && !page.screen.mainlandOffered
                    title: qsTr("暂无可用地区")
                    detail: page.screen.emptyReason
                    textGap: 5
                    Accessible.role: Accessible.StaticText
                    Accessible.name: title + (detail.length > 0 ? "，" + detail : "")

                    VaskIcon {
                        anchors.centerIn: parent
                        name: "globe.asia.australia"
                        color: VaskTheme.secondary
                    }
                }
            }

            delegate: T.Button {
                id: row
                Accessible.onPressAction: if (enabled) clicked()

                required property string code
                required property string name
                required property string flag
                required property string latency
                required property string latencyLabel
                required property bool measured
                required property bool selected
                required property bool last

                objectName: "vpn-region-" + code
                width: ListView.view.width
                enabled: !page.screen.selectionLocked
                implicitHeight: Math.max(24, regionRow.implicitHeight) + 32 + (last ? 0 : 1)
                Accessible.name: name
                Accessible.selectable: true
                Accessible.selected: selected
                onClicked: {
                    page.screen.chooseRegion(code)
                    page.dismiss()
                }
                background: Item {}
                contentItem: Item {
                    RowLayout {
                        id: regionRow
                        x: 20
                        y: 16
                        width: row.width - 40
                        spacing: 12
                        opacity: row.enabled ? 1 : 0.5

                        RegionSymbol {
                            Layout.alignment: Qt.AlignTop
                            flag: row.flag
                        }
                        // At the accessibility text sizes the latency stands
                        // under the name and may wrap; else on the name's line.
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 5
                            VaskText {
                                objectName: "vpn-region-name-" + row.code
                                Layout.fillWidth: true
                                text: row.name
                            }
                            RegionLatency {
                                entry: row
                                Layout.fillWidth: true
                                visible: VaskTheme.accessibilityTextSize
                                wrapMode: Text.Wrap
                            }
                        }
                        Item { Layout.preferredWidth: 8 }
                        RegionLatency {
                            entry: row
                            Layout.alignment: Qt.AlignTop
                            visible: !VaskTheme.accessibilityTextSize
                            wrapMode: Text.NoWrap
                        }
                        VaskIcon {
                            objectName: "vpn-region-check-" + row.code
                            Layout.alignment: Qt.AlignTop
                            name: "checkmark"
                            color: VaskTheme.accent
                            opacity: row.selected ? 1 : 0
                        }
                    }
                    VaskEntryDivider {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        visible: !row.last
                        iconSize: 20 * VaskTheme.textScale
                    }
                }
            }
        }
    }
}
