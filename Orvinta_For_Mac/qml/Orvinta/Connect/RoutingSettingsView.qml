import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit
import Orvinta.ConnectModel
import Orvinta.Connect

// Routing settings: global or smart routing, and the country that goes
// direct, from the popular list or a search of the directory. Takes effect
// when the next connection starts.
MacDetailNavigation {
    id: page

    required property var model
    required property var pages

    objectName: "routing-settings"
    title: qsTr("路由模式")
    shortcutsEnabled: StackView.status === StackView.Active

    RoutingSettings {
        id: routing
        model: page.model
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

        VaskPageColumn {
            id: column
            width: scroll.width
            spacing: 16

            // The mode card.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: modes.implicitHeight
                radius: 20
                color: VaskTheme.cardBackground

                ColumnLayout {
                    id: modes
                    width: parent.width
                    spacing: 0

                    Repeater {
                        model: routing.modes

                        ColumnLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0

                            VaskEntryDivider {
                                visible: index > 0
                                iconSize: 24 * VaskTheme.textScale
                            }
                            T.Button {
                                id: modeRow
                                Accessible.onPressAction: if (enabled) clicked()
                                objectName: "routing-" + modelData.raw
                                Layout.fillWidth: true
                                implicitHeight: modeLine.implicitHeight + 32
                                Accessible.name: modelData.title
                                Accessible.selectable: true
                                Accessible.selected: modelData.selected
                                onClicked: routing.chooseMode(modelData.raw)
                                background: Item {}
                                contentItem: Item {
                                    RowLayout {
                                        id: modeLine
                                        x: 20
                                        y: 16
                                        width: modeRow.width - 40
                                        VaskText {
                                            Layout.fillWidth: true
                                            text: modelData.title
                                        }
                                        VaskIcon {
                                            name: modelData.selected ? "checkmark.circle.fill" : "circle"
                                            color: modelData.selected ? VaskTheme.accent : VaskTheme.secondary
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            VaskText {
                Layout.fillWidth: true
                visible: routing.routingMode === "smart"
                text: qsTr("直连地区")
                font: VaskFont.headline
            }

            // The country card.
            Rectangle {
                objectName: "routing-country-card"
                Layout.fillWidth: true
                visible: routing.routingMode === "smart"
                implicitHeight: countries.implicitHeight
                radius: 20
                color: VaskTheme.cardBackground

                ColumnLayout {
                    id: countries
                    width: parent.width
                    spacing: 0

                    BusyIndicator {
                        objectName: "routing-loading"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.margins: 8
                        visible: routing.loading
                        running: visible
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.margins: 16
                        visible: !routing.loading && routing.failed
                        spacing: 8
                        VaskText {
                            objectName: "routing-failed"
                            Layout.fillWidth: true
                            text: qsTr("分流规则暂不可用，请稍后重试。")
                            font: VaskFont.footnote
                            color: VaskTheme.secondary
                        }
                        VaskSecondaryButton {
                            objectName: "routing-retry"
                            text: qsTr("重试")
                            onClicked: routing.reload()
                        }
                    }

                    Repeater {
                        model: !routing.loading && !routing.failed ? routing.visibleRows : []

                        ColumnLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0

                            VaskEntryDivider {
                                visible: index > 0
                                iconSize: 24 * VaskTheme.textScale
                            }
                            T.Button {
                                id: countryRow
                                Accessible.onPressAction: if (enabled) clicked()
                                objectName: "routing-country-" + modelData.code
                                Layout.fillWidth: true
                                implicitHeight: countryLine.implicitHeight + 32
                                Accessible.name: modelData.name
                                onClicked: routing.chooseCountry(modelData.code)
                                background: Item {}
                                contentItem: Item {
                                    RowLayout {
                                        id: countryLine
                                        x: 20
                                        y: 16
                                        width: countryRow.width - 40
                                        VaskText {
                                            Layout.fillWidth: true
                                            text: modelData.name
                                        }
                                        VaskIcon {
                                            objectName: "routing-check-" + modelData.code
                                            visible: modelData.checked
                                            name: "checkmark"
                                            color: VaskTheme.accent
                                        }
                                    }
                                }
                            }
                        }
                    }

                    VaskEntryDivider {
                        visible: !routing.loading && !routing.failed && routing.visibleRows.length > 0
                        iconSize: 24 * VaskTheme.textScale
                    }
                    T.Button {
                        id: more
                        Accessible.onPressAction: if (enabled) clicked()
                        objectName: "routing-more"
                        Layout.fillWidth: true
                        visible: !routing.loading && !routing.failed
                        implicitHeight: moreLine.implicitHeight + 32
                        Accessible.name: qsTr("更多国家或地区")
                        onClicked: page.pages.push(searchPage)
                        background: Item {}
                        contentItem: Item {
                            RowLayout {
                                id: moreLine
                                x: 20
                                y: 16
                                width: more.width - 40
                                VaskText {
                                    Layout.fillWidth: true
                                    text: qsTr("更多国家或地区")
                                }
                                VaskIcon {
                                    name: "chevron.right"
                                    color: VaskTheme.secondary
                                }
                            }
                        }
                    }
                }
            }

            VaskText {
                Layout.fillWidth: true
                visible: routing.routingMode === "smart"
                text: qsTr("所选地区直连，其他流量走 VPN。")
                font: VaskFont.footnote
                color: VaskTheme.secondary
            }
            VaskText {
                Layout.fillWidth: true
                visible: routing.routingMode === "smart"
                text: qsTr("直连流量使用本地出口，不受 VPN 隧道保护。")
                font: VaskFont.footnote
                color: VaskTheme.secondary
            }
        }
    }

    Component {
        id: searchPage
        RoutingCountrySearch {
            settings: routing
            onDismiss: page.pages.pop()
        }
    }
}
