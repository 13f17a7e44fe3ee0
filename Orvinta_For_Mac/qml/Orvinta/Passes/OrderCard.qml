import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// One order: amount and status on one line when they fit (else stacked),
// then the date and the short order number.
VaskSection {
    id: card

    required property var order
    property real detailSpacing: 4

    objectName: "orders-order-" + order.id
    cardPadding: 20
    cardVerticalPadding: 12
    rowSpacing: 4

    GridLayout {
        id: headline
        Layout.fillWidth: true
        columns: amount.implicitWidth + 12 + status.implicitWidth <= width ? 3 : 1
        columnSpacing: 0
        rowSpacing: 5

        VaskText {
            id: amount
            objectName: "orders-amount"
            Layout.fillWidth: headline.columns === 1
            text: card.order.amount
            font: VaskFont.title3Semibold
        }
        Item { visible: headline.columns === 3; Layout.fillWidth: true; Layout.minimumWidth: 12 }
        VaskText {
            id: status
            objectName: "orders-status"
            Layout.fillWidth: headline.columns === 1
            text: card.order.status === "pending" ? qsTr("待支付")
                : card.order.status === "cancelled" ? qsTr("已取消") : card.order.statusLabel
            font: VaskFont.subheadline
            color: VaskTheme.secondary
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: card.detailSpacing

        VaskText {
            objectName: "orders-date"
            Layout.fillWidth: true
            text: card.order.date
            font: VaskFont.footnote
            color: VaskTheme.secondary
        }
        VaskText {
            objectName: "orders-number"
            Layout.fillWidth: true
            text: Texts.format(qsTr("订单 %@"), [card.order.number])
            font: VaskFont.withDesign(VaskFont.footnote, "monospaced")
            color: VaskTheme.secondary
        }
    }
}
