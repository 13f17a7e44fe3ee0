import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit
import Orvinta.PassesData

// The order history, one page of at most 20 at a time, from the app model's
// order history: loading line, error card with retry, empty card, the
// orders and the paging bar. Leaving and coming back shows the same page.
MacDetailNavigation {
    id: page

    required property var model
    property real detailSpacing: 4

    objectName: "orders-page"
    title: qsTr("订单记录")
    backLabel: qsTr("返回")
    refreshLabel: qsTr("刷新订单")
    refreshIdentifier: "orders-refresh"
    refresh: function () { page.model.refresh() }

    OrdersScreenModel {
        id: orders
        app: page.model
        onRevisionChanged: scroll.contentY = 0
    }

    Component.onCompleted: orders.loadIfNeeded()

    Connections {
        target: Texts
        function onRevisionChanged() { orders.relabel() }
    }

    Shortcut {
        sequences: ["Ctrl+R", "F5"]
        context: Qt.WindowShortcut
        enabled: page.visible
        onActivated: page.model.refresh()
    }

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    Flickable {
        id: scroll
        objectName: "orders-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        VaskPageColumn {
            id: column
            objectName: "orders-top"
            width: scroll.width
            spacing: 8

            RowLayout {
                objectName: "orders-notice"
                visible: page.model.hasNotice
                Layout.fillWidth: true
                spacing: 6
                VaskIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "info.circle"
                    size: VaskFont.note.pixelSize + 2
                    color: VaskTheme.secondary
                }
                VaskText {
                    Layout.fillWidth: true
                    text: page.model.notice
                    font: VaskFont.note
                    color: VaskTheme.secondary
                }
            }

            RowLayout {
                objectName: "orders-loading"
                visible: orders.isLoading
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    implicitWidth: 20
                    implicitHeight: 20
                    running: parent.visible
                }
                VaskText {
                    text: qsTr("正在加载订单…")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                    wrapMode: Text.NoWrap
                }
                Item { Layout.fillWidth: true }
            }

            VaskSection {
                objectName: "orders-error"
                visible: orders.hasError
                cardPadding: 20
                cardVerticalPadding: 12
                rowSpacing: 4
                VaskText {
                    objectName: "orders-error-text"
                    Layout.fillWidth: true
                    text: orders.error
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }
                VaskSecondaryButton {
                    objectName: "orders-retry"
                    text: qsTr("重试")
                    enabled: !orders.isLoading && !page.model.busy
                    onClicked: orders.retry()
                }
            }

            VaskSection {
                objectName: "orders-empty"
                visible: orders.hasLoaded && orders.items.length === 0 && !orders.isLoading
                cardPadding: 20
                rowSpacing: 12
                VaskEntryLabel {
                    title: qsTr("暂无订单")
                    detail: qsTr("购买记录会显示在这里。")
                    textGap: 5
                    VaskIcon { name: "clock.arrow.circlepath"; color: VaskTheme.secondary }
                }
            }

            Repeater {
                model: orders.items
                OrderCard {
                    required property var modelData
                    order: modelData
                    detailSpacing: page.detailSpacing
                }
            }

            GridLayout {
                id: paging
                objectName: "orders-paging"
                visible: orders.hasLoaded && (orders.items.length > 0 || orders.canGoBack)
                readonly property bool wide: previousButton.implicitWidth + pageNumber.implicitWidth
                                             + nextButton.implicitWidth + 24 <= (parent ? parent.width : 0)
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                columns: wide ? 5 : 3
                columnSpacing: 12
                rowSpacing: 8

                VaskText {
                    id: pageNumber
                    objectName: "orders-page-number"
                    Layout.row: paging.wide ? 0 : 0
                    Layout.column: paging.wide ? 2 : 0
                    Layout.columnSpan: paging.wide ? 1 : 3
                    Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
                    text: Texts.format(qsTr("第 %d 页"), [orders.pageNumber])
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                    wrapMode: Text.NoWrap
                }
                VaskSecondaryButton {
                    id: previousButton
                    objectName: "orders-previous-page"
                    Layout.row: paging.wide ? 0 : 1
                    Layout.column: 0
                    text: qsTr("上一页")
                    enabled: !page.model.busy && !orders.isLoading && orders.canGoBack
                    onClicked: orders.previous()
                }
                Item {
                    Layout.row: paging.wide ? 0 : 1
                    Layout.column: 1
                    Layout.fillWidth: true
                }
                Item {
                    visible: paging.wide
                    Layout.row: 0
                    Layout.column: 3
                    Layout.fillWidth: true
                }
                VaskSecondaryButton {
                    id: nextButton
                    objectName: "orders-next-page"
                    Layout.row: paging.wide ? 0 : 1
                    Layout.column: paging.wide ? 4 : 2
                    text: qsTr("下一页")
                    enabled: !page.model.busy && !orders.isLoading && orders.canGoForward
                    onClicked: orders.next()
                }
            }
        }
    }
}
