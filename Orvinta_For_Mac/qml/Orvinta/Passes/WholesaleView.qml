import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit
import Orvinta.PassesData

// The wholesale terms: the three tiers from the backend (loaded when the page
// appears, on refresh or retry, and when the application comes back to the
// front), how bulk buying works, and the button that opens the website.
MacDetailNavigation {
    id: page

    required property var model

    objectName: "wholesale-page"
    title: qsTr("批发零售")
    backLabel: qsTr("返回")

    WholesaleScreenModel {
        id: wholesale
        app: page.model
    }

    Component.onCompleted: wholesale.reload()

    Connections {
        target: shell
        function onSceneActivated() { wholesale.reload() }
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    Flickable {
        id: scroll
        objectName: "wholesale-scroll"
        anchors.fill: parent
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
                objectName: "wholesale-intro"
                Layout.fillWidth: true
                text: qsTr("批量采购通行证，用于转售或赠送。")
                color: VaskTheme.secondary
            }

            VaskCard {
                objectName: "wholesale-tiers"
                padding: 16

                RowLayout {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 4
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("批发档位")
                        font: VaskFont.headline
                    }
                    VaskIconButton {
                        objectName: "wholesale-refresh"
                        symbol: "arrow.clockwise"
                        label: qsTr("刷新")
                        enabled: !wholesale.loading
                        onClicked: wholesale.reload()
                    }
                }

                Item { implicitHeight: 6 }

                BusyIndicator {
                    objectName: "wholesale-loading"
                    visible: wholesale.loading
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 24
                    implicitHeight: 24
                }

                ColumnLayout {
                    objectName: "wholesale-failed"
                    visible: !wholesale.loading && wholesale.failed
                    Layout.fillWidth: true
                    spacing: 6
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("暂时无法加载批发档位，请重试。")
                        color: VaskTheme.secondary
                    }
                    VaskSecondaryButton {
                        objectName: "wholesale-retry"
                        text: qsTr("重试")
                        onClicked: wholesale.reload()
                    }
                }

                ColumnLayout {
                    visible: !wholesale.loading && !wholesale.failed && wholesale.hasCatalogue
                    Layout.fillWidth: true
                    spacing: 6

                    Repeater {
                        model: wholesale.tiers
                        ColumnLayout {
                            id: tier
                            required property var modelData
                            required property int index
                            objectName: "wholesale-tier-" + index
                            Layout.fillWidth: true
                            spacing: 0

                            Rectangle {
                                objectName: "wholesale-tier-divider"
                                visible: tier.index >= 1
                                Layout.fillWidth: true
                                implicitHeight: 1
                                color: VaskTheme.separator
                            }
                            TextMetrics { id: priceMetrics; font: price.font; text: price.text }
                            TextMetrics { id: discountMetrics; font: discount.font; text: discount.text }
                            GridLayout {
                                id: tierLine
                                Layout.fillWidth: true
                                Layout.topMargin: 6
                                Layout.bottomMargin: 6
                                columns: priceMetrics.advanceWidth + 12 + discountMetrics.advanceWidth <= tier.width ? 3 : 1
                                columnSpacing: 0
                                rowSpacing: 4
                                VaskText {
                                    id: price
                                    objectName: "wholesale-price"
                                    Layout.fillWidth: tierLine.columns === 1
                                    text: Texts.format(qsTr("实付满 %@"), [tier.modelData.amount])
                                }
                                Item { visible: tierLine.columns === 3; Layout.fillWidth: true; Layout.minimumWidth: 12 }
                                VaskText {
                                    id: discount
                                    objectName: "wholesale-discount"
                                    Layout.fillWidth: tierLine.columns === 1
                                    text: Texts.revision >= 0 && wholesale.chinese
                                          ? Texts.format(qsTr("%@ 折"), [tier.modelData.chineseDiscount])
                                          : Texts.format(qsTr("优惠 %d%%"), [tier.modelData.discountPercent])
                                    color: VaskTheme.accent
                                }
                            }
                        }
                    }

                    VaskText {
                        objectName: "wholesale-tiers-note"
                        Layout.fillWidth: true
                        text: qsTr("采购门槛按折后实付金额计算，最终报价以官网为准。")
                        font: VaskFont.footnote
                        color: VaskTheme.secondary
                    }
                    VaskText {
                        objectName: "wholesale-closed-note"
                        visible: !wholesale.purchasingOpen
                        Layout.fillWidth: true
                        text: qsTr("暂未开放采购，已有库存仍可兑换或申请退款。")
                        font: VaskFont.footnote
                        color: VaskTheme.secondary
                    }
                }
            }

            VaskCard {
                objectName: "wholesale-steps"
                padding: 16

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 14
                    Repeater {
                        model: [
                            [qsTr("批量采购"), qsTr("选择通行证和数量，在官网查看报价并付款。")],
                            [qsTr("库存与退款"), qsTr("在官网管理兑换码，未兑换的通行证可申请原路退款。")],
                            [qsTr("兑换通行证"), qsTr("接收者兑换后获得待启用通行证，启用后开始计时。")]
                        ]
                        ColumnLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 4
                            VaskText {
                                Layout.fillWidth: true
                                text: modelData[0]
                                font: VaskFont.headline
                            }
                            VaskText {
                                Layout.fillWidth: true
                                text: modelData[1]
                                color: VaskTheme.secondary
                            }
                        }
                    }
                }
            }

            VaskText {
                objectName: "wholesale-website-note"
                Layout.fillWidth: true
                text: qsTr("采购、兑换和退款均在官网完成，请登录同一账户。")
                font: VaskFont.footnote
                color: VaskTheme.secondary
            }

            VaskPrimaryButton {
                objectName: "wholesale-website"
                Layout.fillWidth: true
                fullWidth: true
                minimumHeight: 44
                horizontalPadding: 16
                text: qsTr("前往官网办理")
                onClicked: wholesale.openWebsite()
            }

            VaskText {
                objectName: "wholesale-open-failed"
                visible: wholesale.openFailed
                Layout.fillWidth: true
                text: qsTr("无法打开浏览器，请稍后重试。")
                color: VaskTheme.dark ? "#FF453A" : "#FF3B30"
            }
        }
    }
}
